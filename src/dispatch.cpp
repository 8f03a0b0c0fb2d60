#include "commands.h"
#include "console.h"
#include "options.h"
#include "program.h"
#include "text.h"

namespace arcadel {

namespace {

int runTaskCommand(const Args& args) {
  if (int code = noArguments("ejecutar-tarea", args); code >= 0) return code;
  if (Err e = runTaskNow()) {
    stdoutWriter(e.text() + "\n");
    return 1;
  }
  return 0;
}

int printVersion(const Args&) {
  stdoutWriter(std::string(version) + "\n");
  return 0;
}

struct Command {
  const char* word;         // Spanish, as the usage text lists it
  const char* alias;        // English, or nullptr
  const char* description;  // nullptr: not listed in the usage text
  int (*run)(const Args&);
};

// The nightly task runs "ahora" without a window, so it never gets a console of its own.
const Command commands[] = {
    {"instalar", "install", "el instalador (lo que hace el doble clic): contraseña, carpeta, primera copia y prueba",
     cmdInstall},
    {"detectar", "detect", "mira si ya hay copias de Gesden en este ordenador (no cambia nada)", cmdDetect},
    {"configurar", "setup",
     "crea el usuario de copias, la carpeta, la contraseña y la tarea (una vez, como administrador de SQL)", cmdSetup},
    {"ahora", "now", "hace una copia ahora (lo que hace la tarea cada noche)", cmdNow},
    {"restaurar-prueba", "restore-test", "restaura la última copia en una base de prueba, compara y la borra",
     cmdRestoreTest},
    {"recuperar", "recover", "devuelve a Gesden las bases de una copia, tras una avería (pide confirmación)",
     cmdRecover},
    {"estado", "status", "última copia, copias guardadas, disco", cmdStatus},
    {"desinstalar", "uninstall", "quita la tarea, el usuario y la configuración (las copias se conservan)",
     cmdUninstall},
    {"ejecutar-tarea", nullptr, nullptr, runTaskCommand},
    {"version", "--version", nullptr, printVersion},
};

const Command* findCommand(const std::string& word) {
  for (const Command& c : commands)
    if (word == c.word || (c.alias && word == c.alias)) return &c;
  return nullptr;
}

}  // namespace

void usage() {
  std::string text = format("arcadel %s: copia diaria cifrada de la base de datos de Gesden G5.\n\n", version);
  // A description too long for the line goes on under its own column.
  const std::string column(2 + 8 + 18, ' ');
  for (const Command& c : commands) {
    if (!c.description) continue;
    std::vector<std::string> lines = wrapWords(c.description, consoleWidth - column.size());
    text += "  arcadel " + padRight(c.word, 18) + join(lines, "\n" + column) + "\n";
  }
  stdoutWriter(text);
}

int dispatch(const Args& args) {
  if (args.empty()) {
    consoleSetup(true);
    return cmdInstall({"--pausa"});
  }
  const std::string& word = args[0];
  consoleSetup(word != "ahora" && word != "now");
  const Command* c = findCommand(word);
  if (!c) {
    usage();
    return 2;
  }
  return c->run(Args(args.begin() + 1, args.end()));
}

}  // namespace arcadel
