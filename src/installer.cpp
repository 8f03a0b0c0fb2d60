#include "installer.h"

#include "access.h"
#include "backup_command.h"
#include "backup_login.h"
#include "clock.h"
#include "cloud_footprint.h"
#include "commands.h"
#include "console.h"
#include "desktop.h"
#include "elevation.h"
#include "folders.h"
#include "fs.h"
#include "layout.h"
#include "options.h"
#include "osenv.h"
#include "password.h"
#include "paths.h"
#include "program.h"
#include "restore_drill.h"
#include "retention.h"
#include "runlock.h"
#include "second_copy.h"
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
    // Checked before the log is opened: another user's run leaves nothing behind.
    if (int code = installingUser(); code >= 0) return code;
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
    para(
        "Arcadel está instalado. Si una noche la copia falla o no se hace, Velmora lo dice en su correo de la "
        "mañana.");
    para("Para quitarlo: Configuración de Windows › Aplicaciones › Arcadel › Desinstalar. Las copias se conservan.");
    logf("instalador: ok (%s, %s)", server_, dest_);
    return 0;
  }

 private:
  // "Pulsa Intro" and one line, unless unattended; false when the input has ended.
  bool waitEnter() {
    if (o_.unattended) return true;
    in_.dropTypedAhead();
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

  // The elevated wizard must work for the user who opened it: the task, the
  // sealed passwords and the uninstall entry all belong to that user.
  int installingUser() {
    std::string own;
    if (sameWindowsUser(o_.callerSid, own)) return -1;
    screen(0, pages, "No se ha instalado");
    para(
        "Windows ha dado el permiso de administrador a otro usuario de Windows, no al que abrió el instalador. Con "
        "ese otro usuario la copia de cada noche no se haría nunca, así que no se ha cambiado nada.");
    para(receptionUserRule);
    say("  Para tu técnico:");
    technicianLines(
        {"Haz administrador a ese usuario, abre el instalador desde su sesión y, cuando Windows "
         "pregunte, acepta con ese mismo usuario.",
         "Usuario que abrió el instalador: " + o_.callerSid,
         "Usuario con el permiso: " + (own.empty() ? std::string("desconocido") : own)});
    say("");
    return 1;
  }

  // Lines for the technician, each wrapped at the console's width under its indent.
  static void technicianLines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) screenOut(wrapText(line, 4, screenLineWidth()));
  }

  // SQL Server answered but does not let this Windows user in.
  int refusedPage() {
    screen(0, pages, "SQL Server no deja entrar a este usuario");
    para(
        "El SQL Server de Gesden está en este ordenador, pero no deja entrar a este usuario de Windows. No se ha "
        "instalado nada.");
    para(receptionUserRule);
    para("Llama a tu técnico: tiene que dar ese permiso en SQL Server a este usuario de Windows.");
    say("  Para tu técnico:");
    technicianLines({"SQL Server no acepta al usuario de Windows " + windowsUser() +
                         ": hace falta que sea administrador (sysadmin) de la instancia de Gesden.",
                     "Registro completo: " + logPath()});
    say("");
    return 1;
  }

  // The instance is installed but does not answer: its service is stopped.
  int stoppedPage(const FoundServer& found) {
    screen(0, pages, "SQL Server está parado");
    // The instance's name as the registry gives it.
    std::string instance = shownText(found.stoppedInstance);
    para("El SQL Server de Gesden (" + instance +
         ") está instalado en este ordenador, pero no "
         "responde: está parado. No se ha instalado nada.");
    para("Reinicia el ordenador y vuelve a abrir el instalador. Si sigue igual, llama a tu técnico.");
    say("  Para tu técnico:");
    technicianLines({"Arranca el servicio «SQL Server (" + instance + ")» en Servicios de Windows; " +
                         shownText(found.stoppedServer) + " no responde: " + found.stoppedError,
                     "Registro completo: " + logPath()});
    say("");
    return 1;
  }

  // Elevated, and still not an administrator of the instance.
  int noRightsPage(const std::string& server) {
    screen(0, pages, "Este usuario no puede copiar Gesden");
    para("Este usuario de Windows no tiene permiso para copiar Gesden. No se ha instalado nada.");
    para(receptionUserRule);
    say("  Para tu técnico:");
    technicianLines({"Hace falta que el usuario de Windows " + windowsUser() +
                         " sea administrador (sysadmin) de la instancia de SQL Server de Gesden (" + server + ").",
                     "Registro completo: " + logPath()});
    say("");
    return 1;
  }

  int onlyInstaller() {
    bool busy = false;
    Err e = takeInstallerLock(installerLock_, busy);
    if (!busy) {
      // A lock that cannot be made is no sign of another installer.
      if (e) logf("instalador: no se pudo tomar %s: %v", installerLockPath(), e);
      return -1;
    }
    logf("instalador: hay otro instalador, configuración o desinstalación en marcha");
    screen(0, pages, "Ya hay otro instalador abierto");
    para(
        "En este ordenador ya hay otra ventana del instalador de Arcadel (o una configuración o una desinstalación) "
        "en marcha. Termina en esa ventana: esta se cierra sin cambiar nada.");
    return 1;
  }

  static std::string windowsUser() {
    std::string domain = getEnv("USERDOMAIN"), user = getEnv("USERNAME");
    return domain.empty() ? user : domain + "\\" + user;
  }

  // Page 1: find the instance, and the rights to copy it.
  int search() {
    screen(1, pages, "Antes de empezar");
    para(
        "Arcadel hace cada noche una copia de todo Gesden, la cifra con una contraseña que solo tendrá la clínica y "
        "comprueba que se puede abrir. Solo lee Gesden: nunca cambia sus datos.");
    para(
        "Mejor fuera del horario de la clínica: la primera copia y la prueba tardan unos minutos y usan el disco del "
        "ordenador.");
    say("  Buscando Gesden en este ordenador...");
    FoundServer found;
    Err e = findServer(o_.server, found);
    elevated_ = isElevated();
    // Windows only lets an administrator in once the process is elevated.
    if (isError(e, errLoginRefused) && !elevated_) e = {};
    if (e) {
      logf("instalador: %v", e);
      say("");
      if (isError(e, errLoginRefused)) return refusedPage();
      if (isError(e, errServerStopped)) return stoppedPage(found);
      para(
          "No encuentro los datos de Gesden en este ordenador. Instala Arcadel en el ordenador donde se guardan "
          "(normalmente el de recepción).");
      return 1;
    }
    // Elevation is also what installs the program where only administrators may change it.
    if ((!found.sysadmin || !programFolderWritable()) && !elevated_) {
      say("");
      // The elevated process gets a fresh environment: COPIA_CONTRASENA would not reach it.
      if (o_.unattended) {
        say("ERROR: la instalación sin preguntas se ejecuta desde una consola de administrador.");
        logf("instalador: sin preguntas hace falta una consola de administrador");
        return 2;
      }
      para(
          "Para poder copiar Gesden, Windows te va a pedir permiso de administrador. Pulsa «Sí»: el instalador sigue "
          "en una ventana nueva.");
      std::string sid;
      // Without its own SID the restart cannot be checked, but it can still install.
      if (Err s = currentUserSid(sid)) logf("instalador: usuario de Windows sin SID: %v", s);
      Err r = relaunchElevated(elevatedRestartArgs(sid, args_));
      if (!r) return 0;
      if (isError(r, errUACDeclined))
        para("No se ha instalado nada. Vuelve a abrir el instalador y pulsa «Sí» cuando Windows pregunte.");
      else para("No se pudo pedir el permiso de administrador: " + r.text());
      return 1;
    }
    if (!found.sysadmin) return noRightsPage(found.server);
    // Two wizards at once would each choose a password and a folder for the
    // same configuration: the second one stops before it changes anything.
    if (int code = onlyInstaller(); code >= 0) return code;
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
    std::string plain;
    if (stored_) {
      // A password sealed by another Windows user cannot encrypt this user's backups.
      Err e = unseal(old_.ZipPassword, plain);
      keep = !e;
      if (e) logf("instalador: la contraseña guardada no se puede abrir: %v", e);
    }
    if (keep) {
      std::string given = getEnv("COPIA_CONTRASENA");
      bool changes = !given.empty() && given != plain;
      wipe(plain);
      if (changes) return newPasswordGiven(given);
      if (o_.unattended) {
        para(
            "Esta clínica ya tiene su contraseña de las copias. Se mantiene la misma: no hace falta escribirla otra "
            "vez.");
        return -1;
      }
      bool change = false;
      if (!keepOrChange(change)) return inputEnded();
      if (!change) return -1;
      para(
          "Las copias nuevas se cifrarán con la contraseña nueva. Las que ya hay siguen con la de antes: guarda las "
          "dos, porque sin la de antes no se pueden abrir las copias anteriores.");
    }
    if (stored_ && !keep)
      para(
          "La contraseña guardada no la puede abrir este usuario de Windows (la eligió otro usuario). Las copias "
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

  // A second run: the stored password stays (Intro), or a new one is chosen
  // (NUEVA); false when the input has ended.
  bool keepOrChange(bool& change) {
    para(
        "Esta clínica ya tiene su contraseña de las copias. Si la has perdido o la conoce quien no debe, elige "
        "una nueva.");
    for (;;) {
      in_.dropTypedAhead();
      say("  Pulsa Intro para mantenerla, o escribe NUEVA para elegir otra:");
      std::string line;
      if (in_.readLine(line)) return false;
      std::string answer = toLower(trimSpace(line));
      if (answer.empty()) {
        say("  Se mantiene la misma contraseña.");
        say("");
        change = false;
        return true;
      }
      if (answer == "nueva") {
        say("");
        change = true;
        return true;
      }
      say("  Escribe NUEVA, o pulsa Intro sin escribir nada.");
    }
  }

  // A stored password, and another one given in COPIA_CONTRASENA: the new
  // one encrypts from now on, and the archives made before keep the old one.
  int newPasswordGiven(std::string& given) {
    if (!copyPasswordLongEnough(given)) {
      wipe(given);
      para("Falta la contraseña (COPIA_CONTRASENA, al menos 12 caracteres).");
      return 2;
    }
    para(
        "Esta clínica ya tiene su contraseña de las copias, pero se ha dado una nueva (COPIA_CONTRASENA). Las copias "
        "nuevas se cifrarán con la nueva; las que ya hay siguen con la de antes, así que guarda las dos.");
    copyPassword_ = given;
    wipe(given);
    return waitEnter() ? -1 : inputEnded();
  }

  // Both prompts every time, then the checks; false when the input ends first.
  bool typePassword(std::string& chosen) {
    for (;;) {
      std::string first, second;
      in_.dropTypedAhead();
      // A prompt that got nothing before the end stays open: end its line.
      Err e1 = readPassword("  Contraseña:  ", first);
      if (e1 && first.empty()) {
        say("");
        return false;
      }
      // Said at once: typing a short one twice would be for nothing.
      if (!copyPasswordLongEnough(first)) {
        say("  Es demasiado corta: al menos %d caracteres.", minCopyPasswordChars);
        if (e1) return false;
        continue;
      }
      Err e2 = readPassword("  Repítela:    ", second);
      if (e2 && second.empty()) {
        say("");
        return false;
      }
      if (first == second) {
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
    para(
        "Las copias cifradas se guardan en esta carpeta. Después, Google Drive para ordenador la sube a la cuenta de "
        "Google de la clínica.");
    say("    %s", dest_);
    say("");
    bool windowsRules = pathSeparator == '\\';
    second_ = o_.secondDest;
    if (o_.unattended) {
      std::string problem = destinationProblem(dest_, windowsRules);
      if (problem.empty()) return -1;
      screenOut(wrapText(problem, 2, paraWidth));
      return 2;
    }
    if (int code = chooseFolder(windowsRules); code >= 0) return code;
    return secondFolder(windowsRules);
  }

  int chooseFolder(bool windowsRules) {
    for (;;) {
      in_.dropTypedAhead();
      say("  Pulsa Intro para usar esta carpeta, o escribe otra:");
      std::string line, typed;
      if (in_.readLine(line)) return inputEnded();
      FolderAnswer answer = folderAnswer(line, windowsRules, typed);
      if (answer == FolderAnswer::Refuse) {
        say("  Escribe la ruta completa, por ejemplo %s.", exampleFolder(windowsRules));
        continue;
      }
      std::string chosen = answer == FolderAnswer::Take ? typed : dest_;
      // Checked before any work: a folder that fails later would stop setup half way.
      std::string problem = destinationProblem(chosen, windowsRules);
      if (problem.empty()) {
        dest_ = chosen;
        return -1;
      }
      screenOut(wrapText(problem, 2, paraWidth));
    }
  }

  // Still page 3: a second copy on a USB disk, out of Google Drive's reach; default no.
  int secondFolder(bool windowsRules) {
    if (!second_.empty()) return -1;
    say("");
    para(
        "¿Tienes un disco USB para una segunda copia? Cada noche recibe la copia ya comprobada; desconectado, la "
        "salva de un virus que llegue a este ordenador y a Google Drive. Escribe su carpeta (por ejemplo "
        "E:\\Copias) o pulsa Intro para no usarlo.");
    for (;;) {
      in_.dropTypedAhead();
      say("  Carpeta del disco USB (Intro: sin segunda copia):");
      std::string line, typed;
      if (in_.readLine(line)) return inputEnded();
      FolderAnswer answer = folderAnswer(line, windowsRules, typed);
      if (answer == FolderAnswer::Keep) return -1;
      if (answer == FolderAnswer::Refuse) {
        say("  Escribe la ruta completa, por ejemplo E:\\Copias.");
        continue;
      }
      if (overlapsDestination(typed, dest_)) {
        say("  Esa carpeta es la de las copias: la segunda tiene que estar en otro disco.");
        continue;
      }
      std::string problem = destinationProblem(typed, windowsRules);
      if (problem.empty()) {
        second_ = typed;
        return -1;
      }
      screenOut(wrapText(problem, 2, paraWidth));
    }
  }

  // Page 4: setup, the first backup and the restore test, with the bar.
  int work() {
    screen(4, pages, "Primera copia y prueba");
    para(
        "Ahora se prepara todo, se hace la primera copia y se prueba a recuperarla aparte, sin tocar Gesden. Puede "
        "tardar unos minutos.");
    // What the commands say goes to the failure page and to the log.
    std::string report;
    Writer capture = [&report](std::string_view s) {
      report += s;
      logw(s);
    };
    bar("Preparando", 0, 1);
    SetupOptions options = setupOptions();
    options.beforeTask = [this](const std::string& program) { return addUninstallEntry(program); };
    SetupResult setup = runSetup(options, capture);
    wipe(copyPassword_);
    wipe(options.copyPassword);
    if (setup.exitCode != 0) {
      std::string what = setup.failure == SetupFailure::Folder && !setup.folder.empty()
                             ? "No se pudo preparar la carpeta " + setup.folder + "."
                             : std::string("No se pudo preparar la copia.");
      return failed(what, report, setup.exitCode);
    }
    taskInstalled_ = setup.taskInstalled;
    std::vector<std::string> warnings = setup.warnings;
    if (o_.noTask) addProgramAndEntry(setup.program);
    if (!o_.noTask && !taskInstalled_) return failed("No se pudo programar la copia de cada noche.", report, 1);
    bar("Preparado", 1, 1);
    NightlyResult night = runNightly(bar);
    if (night.exitCode != 0)
      return failed("La primera copia falló.", night.failure, night.exitCode, whenFull(night.noRoom));
    firstArchiveBytes_ = night.status.ZipBytes;
    retention_ = setup.config.Retention;
    if (!o_.skipRestore) {
      // Only what the test said bears on its failure.
      size_t testStart = report.size();
      RestoreTestResult test = runRestoreTest({}, capture, bar);
      if (test.exitCode != 0)
        return failed("La prueba de restauración falló.", report.substr(testStart), test.exitCode);
    }
    say("");
    say("  ✓ Primera copia hecha y comprobada (%s cifrada).", mb(night.status.ZipBytes));
    if (!o_.skipRestore) say("  ✓ Recuperada aparte como prueba, comparada con Gesden y borrada.");
    if (taskInstalled_) {
      say("  ✓ Cada noche a las 00:30 se hará sola, sin abrir ninguna ventana.");
      say("");
      // The task runs with this user's interactive logon only.
      para(
          "Para eso el ordenador tiene que quedarse encendido por la noche con esta sesión de Windows abierta (puede "
          "estar bloqueada). Si no, la copia se hace diez minutos después de volver a iniciar sesión.");
    } else {
      say("");
    }
    if (taskInstalled_ && !warnings.empty()) say("");
    for (const std::string& w : warnings) para("AVISO: " + w);
    waitEnter();  // from here on, an ended input simply goes on
    return -1;
  }

  SetupOptions setupOptions() const {
    SetupOptions s;
    s.server = server_;
    s.dest = dest_;
    s.noTask = o_.noTask;
    s.copyPassword = copyPassword_;
    s.secondDest = second_;
    return s;
  }

  // Written before the task exists, so that Settings can always remove it.
  Err addUninstallEntry(const std::string& program) {
    Err e = registerUninstall(program);
    if (e) logf("instalador: entrada en Aplicaciones: %v", e);
    else logf("instalador: entrada en Aplicaciones escrita (%s)", program);
    entryWritten_ = !e;
    return e;
  }

  // Without the task setup places no program copy (unless it moved that of an
  // earlier version: placed); the uninstall entry needs one to run.
  void addProgramAndEntry(std::string placed) {
    std::string exe;
    Err e = placed.empty() ? executablePath(exe) : Err{};
    if (!e && placed.empty()) e = installCopy(exe, placed);
    if (e) {
      logf("instalador: entrada en Aplicaciones: %v", e);
      return;
    }
    (void)addUninstallEntry(placed);
  }

  // What a failure after setup leaves in place, and how to remove it.
  std::string stillInstalled() const {
    std::string what = taskInstalled_ ? "Queda instalada la copia de cada noche a las 00:30, con su configuración."
                                      : "Queda instalada la configuración de Arcadel, sin copia de cada noche.";
    return what + (entryWritten_ ? " Para quitarlo todo: Configuración de Windows › Aplicaciones › Arcadel › "
                                   "Desinstalar."
                                 : " Para quitarlo todo, tu técnico puede usar «arcadel desinstalar».");
  }

  int failed(const std::string& what, const std::string& detail, int code, const std::string& again = "") {
    say("");
    failScreen(what, detail, entryWritten_ || taskInstalled_ ? stillInstalled() : std::string(), again);
    return code;
  }

  // Opening the installer again would fail the same way: the page says what helps.
  std::string whenFull(NoRoom full) const {
    if (full == NoRoom::Destination)
      return "La carpeta " + dest_ +
             " no tiene sitio para las copias. Vuelve a abrir el instalador y elige otra "
             "carpeta, en un disco con más sitio libre.";
    if (full == NoRoom::Staging)
      return "El disco de este ordenador no tiene sitio para preparar la copia. Libera espacio (o pide ayuda a tu "
             "técnico) y vuelve a abrir el instalador.";
    return "";
  }

  // Page 5: how Google Drive for desktop uploads the folder.
  void drivePage() {
    screen(5, pages, "Subirla a Google Drive");
    if (driveForDesktopInstalled())
      para(
          "Google Drive para ordenador ya está instalado. Solo falta añadir la carpeta de las copias, con la cuenta "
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
    para(cloudNeedSentence(firstArchiveBytes_, retention_));
    // An elevated process would open the browser with administrator rights:
    // the address on the page has to do.
    if (o_.unattended) return;
    // The closing page would push this one out of a small window before
    // anyone has read it: it waits for Intro either way.
    if (driveForDesktopInstalled() || elevated_) {
      (void)waitEnter();
      return;
    }
    in_.dropTypedAhead();
    say("  Pulsa Intro para abrir la página de descarga de Google.");
    std::string line;
    // The address is on the page: a browser that does not open costs nothing more.
    if (!in_.readLine(line)) (void)openURL(driveDownloadPage);
  }

  LineReader& in_;
  const installOpts& o_;
  const std::vector<std::string>& args_;
  std::string server_, dest_, second_;
  int64_t firstArchiveBytes_ = 0;
  std::string retention_;
  Config old_;
  bool elevated_ = false;
  bool taskInstalled_ = false;
  bool entryWritten_ = false;  // the uninstall entry in Settings
  bool stored_ = false;        // a configuration with a copy password was read
  std::string copyPassword_;   // a new copy password, empty to keep the stored one
  RunLock installerLock_;      // held while this wizard runs
};

}  // namespace

std::string lastLines(const std::string& s, size_t n) {
  std::string text = s;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> lines = split(text, "\n");
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - long(n));
  return join(lines, "\n");
}

void failScreen(const std::string& what, const std::string& detail, const std::string& installed,
                const std::string& again) {
  screen(0, 0, "No se ha terminado");
  para(what + " No se ha cambiado nada en los datos de Gesden.");
  para(again.empty() ? "Se puede volver a abrir el instalador sin riesgo." : again);
  if (!installed.empty()) para(installed);
  say("  Para tu técnico:");
  // Long lines are wrapped under their indent, never cut by the console mid-word.
  size_t width = screenLineWidth();
  std::string tail = trimSpace(lastLines(detail, detailLines));
  if (!tail.empty())
    for (const std::string& line : split(tail, "\n")) screenOut(wrapText(trimSpace(line), 4, width));
  screenOut(wrapText("Registro completo: " + logPath(), 4, width));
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

std::string destinationProblem(const std::string& folder, bool windowsRules) {
  const std::string start = "No se puede usar esa carpeta: ";
  if (windowsRules) {
    // D: of D:\Copias, or \\server\share of a network path.
    std::string root = folder.substr(0, 2);
    if (startsWith(folder, "\\\\")) {
      size_t server = folder.find('\\', 2);
      size_t share = server == std::string::npos ? server : folder.find('\\', server + 1);
      root = folder.substr(0, share);
    }
    if (!isFolder(root + "\\")) {
      logf("instalador: carpeta %s: no existe %s", folder, root);
      if (startsWith(folder, "\\\\"))
        return start + "no se llega a la carpeta de red " + root +
               ". Comprueba que ese ordenador está encendido y "
               "que la carpeta está compartida.";
      return start + "la unidad " + root + " no existe en este ordenador.";
    }
  }
  // A folder made here gets the list of "copias" from its first moment.
  bool created = false;
  if (Err e = createDestination(folder, created)) {
    logf("instalador: carpeta %s: %v", folder, e);
    return start + "no se puede crear (falta permiso, o hay un archivo con ese nombre).";
  }
  File probe;
  std::string path;
  Err e = createTempFile(folder, "arcadel-prueba-*.tmp", probe, path);
  if (!e) e = probe.write("Arcadel\r\n");
  if (probe.isOpen()) {
    Err closed = probe.close();
    if (!e) e = closed;
  }
  if (!path.empty()) {
    Err removed = removeFile(path);
    if (!e) e = removed;
  }
  if (e) {
    logf("instalador: carpeta %s: %v", folder, e);
    return start + "no deja guardar archivos (falta permiso, o el disco está lleno).";
  }
  return "";
}

std::string cloudNeedSentence(int64_t archiveBytes, const std::string& retention) {
  Retention rule;
  if (ParseRetention(retention, rule)) rule.All = true;
  const char* quota = "(la cuenta gratuita tiene 15 GB, compartidos con Gmail)";
  if (rule.All)
    return format("Como se guardan todas las copias, en Google Drive ocuparán unos %s más cada noche, sin parar %s.",
                  cloudSize(archiveBytes), quota);
  CloudProjection p = projectCloud(archiveBytes, rule);
  return format(
      "En Google Drive las copias llegarán a ocupar unos %s: las que se guardan y las borradas, que Drive "
      "guarda 30 días en su papelera %s.",
      cloudSize(p.bytes), quota);
}

std::string exampleFolder(bool windowsRules) {
  if (!windowsRules) return "/media/usb/Copias";
  // A second disk where this computer has one, else the system disk.
  for (char letter = 'D'; letter <= 'Z'; letter++)
    if (isFolder(std::string(1, letter) + ":\\")) return std::string(1, letter) + ":\\Copias";
  return "C:\\Copias";
}

std::vector<std::string> elevatedRestartArgs(const std::string& callerSid, const std::vector<std::string>& args) {
  std::vector<std::string> out{"instalar", "--pausa"};
  if (!callerSid.empty()) out.insert(out.end(), {"--usuario-windows", callerSid});
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

int install(LineReader& in, const installOpts& o, const std::vector<std::string>& args) {
  return Wizard(in, o, args).run();
}

int cmdInstall(const Args& args) {
  installOpts o;
  FlagSet fs("instalar");
  fs.addString("servidor", &o.server, "", "instancia de SQL Server de Gesden (por defecto se busca sola)");
  fs.addString("carpeta", &o.dest, "", "carpeta de las copias (por defecto C:\\ProgramData\\Arcadel\\copias)");
  fs.addString("segunda-carpeta", &o.secondDest, "",
               "carpeta de un disco USB para una segunda copia (por defecto ninguna)");
  fs.addBool("sin-preguntas", &o.unattended, false,
             "sin preguntas: contraseña desde COPIA_CONTRASENA (para técnicos y pruebas)");
  fs.addBool("pausa", &o.pause, false, "esperar Intro antes de cerrar la ventana (doble clic)");
  fs.addBool("sin-tarea", &o.noTask, false, "no crear la tarea programada");
  fs.addString("usuario-windows", &o.callerSid, "",
               "SID del usuario de Windows que abrió el instalador (lo añade el propio instalador al pedir permiso)");
  if (int code = fs.parse(args); code >= 0) return code;
  LineReader in;
  int code = install(in, o, args);
  if (o.pause && !o.unattended) {
    in.dropTypedAhead();
    say("");
    say("  Pulsa Intro para cerrar esta ventana.");
    std::string line;
    (void)in.readLine(line);  // an input that ends closes the window just the same
  }
  return code;
}

}  // namespace arcadel
