#include "commands.h"
#include "console.h"
#include "program.h"
#include "text.h"

namespace arcadel {

void usage() {
  static const char* const lines[][2] = {
      {"instalar", "el instalador (lo que hace el doble clic): contraseña, carpeta, primera copia y prueba"},
      {"detectar", "mira si ya hay copias de Gesden en este ordenador (no cambia nada)"},
      {"configurar",
       "crea el usuario de copias, la carpeta, la contraseña y la tarea (una vez, como administrador de SQL)"},
      {"ahora", "hace una copia ahora (lo que hace la tarea cada noche)"},
      {"restaurar-prueba", "restaura la última copia en una base de prueba, compara y la borra"},
      {"estado", "última copia, copias guardadas, disco"},
      {"desinstalar", "quita la tarea, el usuario y la configuración (las copias se conservan)"},
  };
  std::string text = format("arcadel %s: copia diaria cifrada de la base de datos de Gesden G5.\n\n", version);
  for (const auto& l : lines) text += "  arcadel " + padRight(l[0], 18) + l[1] + "\n";
  writeStdout(text);
}

int dispatch(const Args& args) {
  if (args.empty()) {
    consoleSetup(true);
    return cmdInstall({"--pausa"});
  }
  const std::string& word = args[0];
  Args rest(args.begin() + 1, args.end());
  // The nightly task runs "ahora" without a window, so it never gets a console of its own.
  consoleSetup(word != "ahora" && word != "now");
  if (word == "instalar" || word == "install") return cmdInstall(rest);
  if (word == "detectar" || word == "detect") return cmdDetect(rest);
  if (word == "configurar" || word == "setup") return cmdSetup(rest);
  if (word == "ahora" || word == "now") return cmdNow(rest);
  if (word == "restaurar-prueba" || word == "restore-test") return cmdRestoreTest(rest);
  if (word == "estado" || word == "status") return cmdStatus();
  if (word == "desinstalar" || word == "uninstall") return cmdUninstall(rest);
  if (word == "ejecutar-tarea") {
    if (Err e = runTaskNow()) {
      writeStdout(e.text() + "\n");
      return 1;
    }
    return 0;
  }
  if (word == "version" || word == "--version") {
    writeStdout(std::string(version) + "\n");
    return 0;
  }
  usage();
  return 2;
}

}  // namespace arcadel
