#include <algorithm>

#include "commands.h"
#include "console.h"
#include "options.h"
#include "program.h"
#include "runlog.h"
#include "screen.h"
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

// The nightly task's word: that run has no console of its own.
bool nightlyWord(const std::string& word) { return word == "ahora" || word == "now"; }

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

LibraryRefusal libraryRefusal(const Args& args) {
  LibraryRefusal r;
  r.text =
      "ERROR: este Windows no deja a Arcadel elegir de dónde carga sus bibliotecas (a Windows 7 le falta la "
      "actualización KB2533623), y sin eso podría cargar una puesta junto al programa, por ejemplo en Descargas. "
      "Arcadel no se ejecuta: instala las actualizaciones de Windows (o pide a tu técnico la KB2533623) y vuelve a "
      "abrirlo.";
  r.log = !args.empty() && nightlyWord(args[0]);
  r.pause = args.empty() || std::any_of(args.begin() + 1, args.end(),
                                        [](const std::string& a) { return a == "--pausa" || a == "-pausa"; });
  return r;
}

int refuseWithoutSafeLibraries(const Args& args) {
  LibraryRefusal r = libraryRefusal(args);
  consoleSetup(!r.log);
  if (r.log) {
    // Only the file functions of the system run here: no library is loaded.
    (void)openLog();
    logf("COPIA FALLIDA: %s", r.text.substr(std::string_view("ERROR: ").size()));
  } else {
    writeStdout(r.text + "\n");
  }
  if (r.pause) pauseBeforeClosing(stdoutWriter);
  return 1;
}

int dispatch(const Args& args) {
  if (args.empty()) {
    consoleSetup(true);
    return cmdInstall({"--pausa"});
  }
  const std::string& word = args[0];
  consoleSetup(!nightlyWord(word));
  const Command* c = findCommand(word);
  if (!c) {
    usage();
    return 2;
  }
  return c->run(Args(args.begin() + 1, args.end()));
}

}  // namespace arcadel
