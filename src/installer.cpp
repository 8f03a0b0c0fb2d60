#include "installer.h"

#include "backup.h"
#include "clock.h"
#include "commands.h"
#include "console.h"
#include "desktop.h"
#include "elevation.h"
#include "options.h"
#include "osenv.h"
#include "password.h"
#include "paths.h"
#include "program.h"
#include "restore_test.h"
#include "runlog.h"
#include "screen.h"
#include "secret.h"
#include "server_search.h"
#include "setup.h"
#include "state.h"
#include "text.h"
#include "trust.h"
#include "uninstall_entry.h"

#ifndef ARCADEL_DRIVE_URL
#error "ARCADEL_DRIVE_URL (the download page of Google Drive for desktop) is a setting of the build"
#endif

namespace arcadel {

namespace {

const char* const driveDownloadPage = ARCADEL_DRIVE_URL;
constexpr int pages = 5;
constexpr size_t detailLines = 4;
// Exit code of a run that stopped before changing anything because no more input can come.
constexpr int inputEndedCode = 2;

// Overwrites a secret that is no longer needed.
void wipe(std::string& secret) { secret.assign(secret.size(), '\0'); }

class Wizard {
 public:
  Wizard(LineReader& in, const installOpts& o, const std::vector<std::string>& args) : in_(in), o_(o), args_(args) {}

  int run() {
    quietLog = true;
    // Nothing is written in the state directory before it is known to be ours.
    std::vector<std::string> notes;
    if (Err e = trustStateDirectory(notes)) {
      say("  ERROR: %s", e.text());
      return 1;
    }
    // Without its log file the wizard still shows every step on its pages.
    (void)openLog();
    for (const std::string& note : notes) {
      logf("%s", note);
      say("  AVISO: %s", note);
    }
    logf("instalador %s", version);
    if (int code = search(); code >= 0) return code;
    if (int code = password(); code >= 0) return code;
    if (int code = folder(); code >= 0) return code;
    if (int code = work(); code >= 0) return code;
    drivePage();
    screen(0, pages, "Listo");
    para("Arcadel está instalado. Si una noche la copia falla o no se hace, Velmora lo dice en su correo de la "
         "mañana.");
    para("Para quitarlo: Configuración de Windows › Aplicaciones › Arcadel › Desinstalar. Las copias se conservan.");
    logf("instalador: ok (%s, %s)", server_, dest_);
    return 0;
  }

 private:
  // "Pulsa Intro" and one line, unless unattended; false when the input has ended.
  bool waitEnter() {
    if (o_.unattended) return true;
    say("  Pulsa Intro para continuar.");
    std::string line;
    return !in_.readLine(line);
  }

  // Before the work starts nothing has changed yet, and nothing more can be asked.
  int inputEnded() {
    say("");
    say("  La entrada de teclado se ha cerrado: no se ha instalado nada.");
    logf("instalador: la entrada se ha cerrado antes de terminar");
    return inputEndedCode;
  }

  // Page 1: find the instance, and the rights to copy it.
  int search() {
    screen(1, pages, "Antes de empezar");
    para("Arcadel hace cada noche una copia de todo Gesden, la cifra con una contraseña que solo tendrá la clínica y "
         "comprueba que se puede abrir. Solo lee Gesden: nunca cambia sus datos.");
    para("Mejor fuera del horario de la clínica: la primera copia y la prueba tardan unos minutos y usan el disco del "
         "ordenador.");
    say("  Buscando Gesden en este ordenador...");
    FoundServer found;
    Err e = findServer(o_.server, found);
    bool elevated = isElevated();
    // Windows only lets an administrator in once the process is elevated.
    if (isError(e, errLoginRefused) && !elevated) e = {};
    if (e) {
      say("");
      para("No encuentro los datos de Gesden en este ordenador. Instala Arcadel en el ordenador donde se guardan "
           "(normalmente el de recepción).");
      logf("instalador: %v", e);
      return 1;
    }
    if (!found.sysadmin && !elevated) {
      say("");
      para("Para poder copiar Gesden, Windows te va a pedir permiso de administrador. Pulsa «Sí»: el instalador sigue "
           "en una ventana nueva.");
      std::vector<std::string> relaunch{"instalar", "--pausa"};
      relaunch.insert(relaunch.end(), args_.begin(), args_.end());
      Err r = relaunchElevated(relaunch);
      if (!r) return 0;
      if (isError(r, errUACDeclined))
        para("No se ha instalado nada. Vuelve a abrir el instalador y pulsa «Sí» cuando Windows pregunte.");
      else
        para("No se pudo pedir el permiso de administrador: " + r.text());
      return 1;
    }
    if (!found.sysadmin) {
      say("");
      para("Este usuario de Windows no tiene permiso para copiar Gesden. Abre el instalador con el usuario de Windows "
           "que instaló Gesden, o pide ayuda a vuestro técnico.");
      para("Para tu técnico: hace falta un usuario de Windows que sea administrador (sysadmin) de la instancia de SQL "
           "Server de Gesden (" + found.server + ").");
      return 1;
    }
    server_ = found.server;
    say("  Gesden encontrado.");
    logf("instalador: Gesden en %s", server_);
    say("");
    return waitEnter() ? -1 : inputEnded();
  }

  // Page 2: the stored password stays, or a new one is chosen for setup.
  int password() {
    screen(2, pages, "La contraseña de las copias");
    stored_ = !loadConfig(old_) && !old_.ZipPassword.empty();
    bool keep = false;
    if (stored_) {
      // A password sealed by another Windows user cannot encrypt this user's backups.
      std::string plain;
      Err e = unseal(old_.ZipPassword, plain);
      keep = !e;
      plain.assign(plain.size(), '\0');
      if (e) logf("instalador: la contraseña guardada no se puede abrir: %v", e);
    }
    if (keep) {
      para("Esta clínica ya tiene su contraseña de las copias. Se mantiene la misma: no hace falta escribirla otra "
           "vez.");
      return waitEnter() ? -1 : inputEnded();
    }
    if (stored_)
      para("La contraseña guardada no la puede abrir este usuario de Windows (la eligió otro usuario). Las copias "
           "que ya hay siguen con la contraseña de antes.");
    para("Elige una contraseña de al menos 12 caracteres. Con ella se cifran todas las copias.");
    say("  ┌──────────────────────────────────────────────────────────┐");
    say("  │ Guárdala FUERA de este ordenador: en el gestor de        │");
    say("  │ contraseñas del móvil o en un papel en la caja fuerte.   │");
    say("  │ Sin ella ninguna copia se puede abrir, y nadie la puede  │");
    say("  │ recuperar: ni nosotros, ni Google, ni Infomed.           │");
    say("  └──────────────────────────────────────────────────────────┘");
    say("");
    std::string chosen;
    if (o_.unattended) {
      chosen = getEnv("COPIA_CONTRASENA");
      if (!copyPasswordLongEnough(chosen)) {
        para("Falta la contraseña (COPIA_CONTRASENA, al menos 12 caracteres).");
        return 2;
      }
      say("  Contraseña:  ••••••••••••");
      say("  Repítela:    ••••••••••••");
    } else if (!typePassword(chosen)) {
      return inputEnded();
    }
    copyPassword_ = chosen;
    wipe(chosen);
    say("");
    say("  Contraseña elegida. ¿La has guardado fuera de este ordenador?");
    say("");
    return waitEnter() ? -1 : inputEnded();
  }

  // Both prompts every time, then the checks; false when the input ends first.
  bool typePassword(std::string& chosen) {
    for (;;) {
      std::string first, second;
      // A prompt that got nothing before the end stays open: end its line.
      Err e1 = readPassword("  Contraseña:  ", first);
      if (e1 && first.empty()) {
        say("");
        return false;
      }
      Err e2 = readPassword("  Repítela:    ", second);
      if (e2 && second.empty()) {
        say("");
        return false;
      }
      if (!copyPasswordLongEnough(first)) {
        say("  Es demasiado corta: al menos %d caracteres.", minCopyPasswordChars);
      } else if (first == second) {
        chosen = first;
        return true;
      } else {
        say("  No coinciden. Vuelve a escribirlas.");
      }
      // The last pass came with the end of the input: nothing more can be typed.
      if (e1 || e2) return false;
    }
  }

  // Page 3: the destination folder, proposed and possibly typed.
  int folder() {
    screen(3, pages, "Dónde se guardan las copias");
    dest_ = o_.dest;
    // The folder that already holds this clinic's backups, even when the
    // password must be chosen again.
    if (dest_.empty() && stored_) dest_ = old_.Dest;
    if (dest_.empty()) dest_ = defaultDestination();
    para("Las copias cifradas se guardan en esta carpeta. Después, Google Drive para ordenador la sube a la cuenta de "
         "Google de la clínica.");
    say("    %s", dest_);
    say("");
    if (o_.unattended) return -1;
    for (;;) {
      say("  Pulsa Intro para usar esta carpeta, o escribe otra:");
      std::string line, typed;
      if (in_.readLine(line)) return inputEnded();
      switch (folderAnswer(line, pathSeparator == '\\', typed)) {
        case FolderAnswer::Keep:
          return -1;
        case FolderAnswer::Take:
          dest_ = typed;
          return -1;
        case FolderAnswer::Refuse:
          say("  Escribe la ruta completa, por ejemplo D:\\Copias.");
      }
    }
  }

  // Page 4: setup, the first backup and the restore test, with the bar.
  int work() {
    screen(4, pages, "Primera copia y prueba");
    para("Ahora se prepara todo, se hace la primera copia y se prueba a recuperarla aparte, sin tocar Gesden. Puede "
         "tardar unos minutos.");
    // What the commands say goes to the failure page and to the log.
    std::string report;
    Writer capture = [&report](std::string_view s) {
      report += s;
      logw(s);
    };
    bar("Preparando", 0, 1);
    SetupResult setup = runSetup(setupOptions(), capture);
    wipe(copyPassword_);
    if (setup.exitCode != 0) return failed("No se pudo preparar la copia.", report, setup.exitCode);
    bar("Preparado", 1, 1);
    NightlyResult night = runNightly(bar);
    if (night.exitCode != 0) return failed("La primera copia falló.", night.failure, night.exitCode);
    if (!o_.skipRestore) {
      RestoreTestResult test = runRestoreTest({}, capture, bar);
      if (test.exitCode != 0) return failed("La prueba de recuperación falló.", report, test.exitCode);
    }
    say("");
    say("  ✓ Primera copia hecha y comprobada (%s cifrada).", mb(night.status.ZipBytes));
    if (!o_.skipRestore) say("  ✓ Recuperada aparte como prueba, comparada con Gesden y borrada.");
    if (!o_.noTask) say("  ✓ Cada noche a las 00:30 se hará sola, sin abrir ninguna ventana.");
    // The entry names the program copy even when setup made none (no task).
    if (Err e = registerUninstall(programCopyPath()))
      logf("instalador: entrada en Aplicaciones: %v", e);
    say("");
    waitEnter();  // from here on, an ended input simply goes on
    return -1;
  }

  SetupOptions setupOptions() const {
    SetupOptions s;
    s.server = server_;
    s.dest = dest_;
    s.noTask = o_.noTask;
    s.copyPassword = copyPassword_;
    return s;
  }

  int failed(const std::string& what, const std::string& detail, int code) {
    say("");
    failScreen(what, detail);
    return code;
  }

  // Page 5: how Google Drive for desktop uploads the folder.
  void drivePage() {
    screen(5, pages, "Subirla a Google Drive");
    if (driveForDesktopInstalled())
      para("Google Drive para ordenador ya está instalado. Solo falta añadir la carpeta de las copias, con la cuenta "
           "de Google de la clínica:");
    else
      para(std::string("Falta Google Drive para ordenador, la aplicación oficial de Google. Descárgala de ") +
           driveDownloadPage + " e inicia sesión con la cuenta de Google de la clínica. Después:");
    say("    1. En el icono de Drive (abajo a la derecha, junto al reloj):");
    say("       ⚙ Configuración › Preferencias › Mi ordenador › Añadir carpeta.");
    say("    2. Escribe arriba esta carpeta y pulsa «Seleccionar carpeta»:");
    say("       %s", dest_);
    say("    3. Marca «Sincronizar con Google Drive» y pulsa «Guardar».");
    say("");
    if (driveForDesktopInstalled() || o_.unattended) return;
    say("  Pulsa Intro para abrir la página de descarga de Google.");
    std::string line;
    // The address is on the page: a browser that does not open costs nothing more.
    if (!in_.readLine(line)) (void)openURL(driveDownloadPage);
  }

  LineReader& in_;
  const installOpts& o_;
  const std::vector<std::string>& args_;
  std::string server_, dest_;
  Config old_;
  bool stored_ = false;       // a configuration with a copy password was read
  std::string copyPassword_;  // a new copy password, empty to keep the stored one
};

}  // namespace

Err LineReader::readLine(std::string& line) {
  line.clear();
  for (;;) {
    if (size_t nl = pending.find('\n'); nl != std::string::npos) {
      line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return {};
    }
    if (ended) {
      if (pending.empty()) return errEOF;
      line.swap(pending);
      return {};
    }
    // A console hands over one typed line per read; redirected input is taken
    // byte by byte so that nothing after the line feed is consumed here.
    char buf[4096];
    size_t want = stdinIsConsole() ? sizeof buf : 1, got = 0;
    if (readStdin(buf, want, got) || got == 0) ended = true;
    pending.append(buf, got);
  }
}

std::string lastLines(const std::string& s, size_t n) {
  std::string text = s;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> lines = split(text, "\n");
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - long(n));
  return join(lines, "\n");
}

void failScreen(const std::string& what, const std::string& detail) {
  screen(0, 0, "No se ha terminado");
  para(what + " No se ha cambiado nada en los datos de Gesden.");
  para("Se puede volver a abrir el instalador sin riesgo.");
  say("  Para tu técnico:");
  std::string tail = trimSpace(lastLines(detail, detailLines));
  if (!tail.empty())
    for (const std::string& line : split(tail, "\n")) say("    %s", trimSpace(line));
  say("    Registro completo: %s", logPath());
  say("");
}

FolderAnswer folderAnswer(const std::string& typed, bool windowsRules, std::string& folder) {
  std::string s = trimSpace(typed);
  size_t b = 0, e = s.size();
  while (b < e && s[b] == '"') b++;
  while (e > b && s[e - 1] == '"') e--;
  s = s.substr(b, e - b);
  if (s.empty()) return FolderAnswer::Keep;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (windowsRules) {
    bool drive = s.size() >= 3 && letter(s[0]) && s[1] == ':' && (s[2] == '\\' || s[2] == '/');
    if (!drive && !startsWith(s, "\\\\")) return FolderAnswer::Refuse;
    folder = winpath::clean(s);
    return FolderAnswer::Take;
  }
  if (s[0] != '/') return FolderAnswer::Refuse;
  folder = posixpath::clean(s);
  return FolderAnswer::Take;
}

int install(LineReader& in, const installOpts& o, const std::vector<std::string>& args) {
  return Wizard(in, o, args).run();
}

int cmdInstall(const Args& args) {
  installOpts o;
  FlagSet fs("instalar");
  fs.addString("servidor", &o.server, "", "instancia de SQL Server de Gesden (por defecto se busca sola)");
  fs.addString("carpeta", &o.dest, "", "carpeta de las copias (por defecto C:\\ProgramData\\Arcadel\\copias)");
  fs.addBool("sin-preguntas", &o.unattended, false,
             "sin preguntas: contraseña desde COPIA_CONTRASENA (para técnicos y pruebas)");
  fs.addBool("pausa", &o.pause, false, "esperar Intro antes de cerrar la ventana (doble clic)");
  fs.addBool("sin-tarea", &o.noTask, false, "no crear la tarea programada");
  if (int code = fs.parse(args); code >= 0) return code;
  LineReader in;
  int code = install(in, o, args);
  if (o.pause && !o.unattended) {
    say("");
    say("  Pulsa Intro para cerrar esta ventana.");
    std::string line;
    (void)in.readLine(line);  // an input that ends closes the window just the same
  }
  return code;
}

}  // namespace arcadel
