#include "setup.h"

#include <algorithm>

#include "access.h"
#include "backup_login.h"
#include "cloud_footprint.h"
#include "clock.h"
#include "commands.h"
#include "console.h"
#include "db.h"
#include "folders.h"
#include "layout.h"
#include "fs.h"
#include "options.h"
#include "osenv.h"
#include "password.h"
#include "paths.h"
#include "program.h"
#include "recheck.h"
#include "retention.h"
#include "runlock.h"
#include "runlog.h"
#include "removable.h"
#include "second_copy.h"
#include "secret.h"
#include "server_version.h"
#include "state.h"
#include "task.h"
#include "text.h"
#include "trust.h"
#include "uninstall_entry.h"

namespace arcadel {

namespace {

// The copy password typed twice. A read that ends the input with nothing
// typed stops at once; text that came with the end of the input still counts
// for this pass, but no further pass is begun without more input.
Err askCopyPassword(const Writer& out, std::string& password) {
  out("Elige la CONTRASEÑA DE LAS COPIAS (mínimo 12 caracteres). Guárdala fuera de este ordenador:\n");
  out("sin ella, ninguna copia se puede abrir. No la podemos recuperar.\n");
  // A prompt left open by a read that got nothing gets its line end.
  auto ended = [](const Err& e) {
    writeStdout("\n");
    return e;
  };
  for (;;) {
    std::string first, second;
    Err e1 = readPassword("Contraseña: ", first);
    if (e1 && first.empty()) return ended(e1);
    Err e2 = readPassword("Repítela:   ", second);
    if (e2 && second.empty()) return ended(e2);
    if (!copyPasswordLongEnough(first)) {
      out("Demasiado corta.\n");
    } else if (first == second) {
      password = first;
      return {};
    } else {
      out("No coinciden.\n");
    }
    if (e1) return e1;
    if (e2) return e2;
  }
}

// Whether an existing configuration is for the same login on the same server.
bool sameLogin(const Config* old, const Config& fresh) {
  return old && old->Login == fresh.Login && equalFold(old->Server, fresh.Server);
}

// Once the login has its new password, the configuration must follow: when
// setup stops before writing the new record, the existing one gets the new
// password (and nothing else), so the nightly backup still logs in.
struct LoginPasswordKept {
  Config* old;
  const Config& fresh;
  bool done = false;
  ~LoginPasswordKept() {
    if (done || !sameLogin(old, fresh)) return;
    old->LoginPassword = fresh.LoginPassword;
    old->PendingLoginPassword.clear();
    if (Err e = saveConfig(*old)) logf("no se pudo guardar la nueva contraseña del usuario de copias: %v", e);
  }
};

}  // namespace

namespace {

// What one setup works with, step by step.
struct SetupRun {
  SetupRun(const SetupOptions& o, const Writer& w) : opts(o), out(w) {}
  const SetupOptions& opts;
  const Writer& out;
  Config cfg;
  Config old;
  bool haveOld = false;
  bool keptPassword = false;
  Context ctx = background();
  DB admin;
  std::string loginPassword;
  std::string copyPassword;  // in the clear, for reading back the archives already there
  ServerVersion version = modernServer();
  SetupResult result;

  bool stop(SetupFailure why, int code = 1) {
    result.failure = why;
    result.exitCode = code;
    return false;
  }
};

// The new record; only the copy password and the folders are kept. The
// nightly task runs in the program folder, so folders are stored absolute.
void composeRecord(SetupRun& r) {
  const SetupOptions& o = r.opts;
  r.cfg.Server = o.server;
  r.cfg.Login = backupLoginName;
  r.cfg.Dest = defaultDestination();
  if (!o.dest.empty() && absolutePath(o.dest, r.cfg.Dest)) r.cfg.Dest = cleanPath(o.dest);
  r.cfg.Staging = defaultStaging();
  r.cfg.Retention = o.retention.empty() ? "diarias:7,mensuales:6" : o.retention;
  r.cfg.WarnPct = o.warnPct;
  r.cfg.NoTask = o.noTask;
  r.haveOld = !loadConfig(r.old);
  if (r.haveOld && !r.old.ZipPassword.empty()) {
    r.cfg.ZipPassword = r.old.ZipPassword;
    r.cfg.Folders = r.old.Folders;
    r.keptPassword = true;
  }
  // The second folder stays as it was unless it is given again or dropped.
  if (r.haveOld) {
    r.cfg.SecondDest = r.old.SecondDest;
    r.cfg.SecondEject = r.old.SecondEject;
    r.cfg.SecondSince = r.old.SecondSince;
  }
  r.cfg.SecondMaxDays = o.secondMaxDays == defaultSecondMaxDays ? 0 : o.secondMaxDays;
  r.cfg.CloudWarnGB = o.cloudWarnGB == defaultCloudWarnGB ? 0 : o.cloudWarnGB;
}

// The second folder: given, kept or dropped; never the destination or inside it.
bool checkSecondFolder(SetupRun& r) {
  const SetupOptions& o = r.opts;
  if (o.secondMaxDays < 1 || o.cloudWarnGB < 1) {
    r.out("ERROR: --dias-segunda-copia y --aviso-nube tienen que ser al menos 1.\n");
    return r.stop(SetupFailure::Input, 2);
  }
  if (o.noSecond) {
    r.cfg.SecondDest.clear();
    r.cfg.SecondEject = false;
    r.cfg.SecondSince.clear();
  }
  if (!o.secondDest.empty()) {
    std::string folder;
    if (absolutePath(o.secondDest, folder)) {
      printItems(r.out, "ERROR: la segunda carpeta no es válida:", o.secondDest);
      return r.stop(SetupFailure::Input, 2);
    }
    folder = cleanPath(folder);
    if (folder != r.cfg.SecondDest) r.cfg.SecondSince = formatStatusTime(now());
    r.cfg.SecondDest = folder;
    r.cfg.SecondEject = o.eject;
  } else if (o.eject) {
    r.cfg.SecondEject = true;
  }
  if (r.cfg.SecondDest.empty()) {
    if (o.eject) {
      r.out("ERROR: --expulsar necesita la segunda carpeta (--segunda-carpeta RUTA).\n");
      return r.stop(SetupFailure::Input, 2);
    }
    return true;
  }
  if (overlapsDestination(r.cfg.SecondDest, r.cfg.Dest)) {
    printItems(r.out, "ERROR: la segunda carpeta tiene que estar fuera de la de las copias:", r.cfg.SecondDest);
    return r.stop(SetupFailure::Input, 2);
  }
  return true;
}

// What the user can correct is checked before anything on the server
// changes: a setup that stops must leave a working backup working.
bool checkInput(SetupRun& r) {
  Retention parsed;
  if (Err e = ParseRetention(r.cfg.Retention, parsed)) {
    printItems(r.out, "ERROR:", e);
    return r.stop(SetupFailure::Input, 2);
  }
  if (!r.opts.copyPassword.empty() && !copyPasswordLongEnough(r.opts.copyPassword)) {
    r.out("ERROR: la contraseña de las copias debe tener al menos 12 caracteres.\n");
    return r.stop(SetupFailure::Input, 2);
  }
  if (!checkSecondFolder(r)) return false;
  if (r.opts.noFolders) r.cfg.Folders.clear();
  if (r.opts.folders.empty()) return true;
  r.cfg.Folders.clear();
  for (const std::string& path : r.opts.folders) {
    // The folder that the backup will read is the normalised, absolute one.
    std::string folder;
    if (absolutePath(path, folder) || !isFolder(folder)) {
      printItems(r.out, "ERROR: la carpeta no existe:", path);
      return r.stop(SetupFailure::Input, 2);
    }
    // The nightly run would refuse it.
    if (Err e = refuseLinkedFolder(folder)) {
      printItems(r.out, "ERROR:", e);
      return r.stop(SetupFailure::Input, 2);
    }
    r.cfg.Folders.push_back(folder);
  }
  return true;
}

bool connectAsAdministrator(SetupRun& r) {
  r.out("Conectando con SQL Server con tu usuario de Windows...\n");
  if (Err e = openDB(r.ctx, r.cfg.Server, "", "", "master", r.admin)) {
    fprint(r.out, "ERROR: no se pudo entrar con el usuario de Windows actual (%s): %v\n", errCode(e), e);
    return r.stop(SetupFailure::Connection);
  }
  int64_t sysadmin = 0;
  if (queryInt(r.ctx, r.admin, sysadminQuery, {}, sysadmin) || sysadmin != 1) {
    r.out(std::string("ERROR: este usuario de Windows no es administrador (sysadmin) de SQL Server. ") +
          receptionUserRule + "\n");
    return r.stop(SetupFailure::NotAdministrator);
  }
  return true;
}

// What the instance must be for the nightly backup: a version it knows, and
// one that admits SQL Server logins (the backup login is one).
bool checkServer(SetupRun& r) {
  if (Err e = serverVersion(r.ctx, r.admin, r.version)) {
    logf("  no se pudo saber la versión de SQL Server (se sigue como si fuera reciente): %v", e);
    r.version = modernServer();
  }
  if (!supportedVersion(r.version)) {
    fprint(r.out,
           "ERROR: esta instancia es %s (%s), y Arcadel necesita SQL Server 2008 o posterior. Para tu técnico: "
           "actualiza la instancia de Gesden a una versión más reciente de SQL Server y vuelve a abrir el "
           "instalador.\n",
           versionName(r.version), r.version.text);
    return r.stop(SetupFailure::UnsupportedServer);
  }
  int64_t windowsOnly = 0;
  if (!queryInt(r.ctx, r.admin, "SELECT CAST(SERVERPROPERTY('IsIntegratedSecurityOnly') AS int)", {}, windowsOnly) &&
      windowsOnly == 1) {
    r.out(
        "ERROR: esta instancia de SQL Server solo admite usuarios de Windows, y la copia de cada noche entra con un "
        "usuario propio de SQL Server. Para tu técnico: en SQL Server Management Studio, Propiedades del servidor > "
        "Seguridad > «Modo de autenticación de SQL Server y de Windows»; después reinicia el servicio de SQL "
        "Server y vuelve a abrir el instalador.\n");
    return r.stop(SetupFailure::WindowsLoginsOnly);
  }
  return true;
}

bool listDatabases(SetupRun& r) {
  Err listErr = userDatabases(r.ctx, r.admin, r.cfg.Databases);
  if (listErr || r.cfg.Databases.empty()) {
    std::string line = "ERROR: no se encontraron las bases de datos de Gesden:";
    if (listErr) line += " " + listErr.text();
    r.out(line + "\n");
    return r.stop(SetupFailure::NoDatabases);
  }
  printItems(r.out, "Bases de datos a copiar:", join(r.cfg.Databases, ", "));
  return true;
}

// Without the service account the folder right is simply not granted.
void readServiceAccount(SetupRun& r) { r.cfg.ServiceAccount = serviceAccountOf(r.ctx, r.admin); }

// The login with a new password, mapped into every database.
bool giveLoginNewPassword(SetupRun& r) {
  std::vector<std::string> statements;
  Err err = randomPassword(r.loginPassword);
  if (!err) err = backupLoginStatements(r.cfg.Login, r.loginPassword, r.cfg.Databases, statements, r.version);
  // The new password goes into the existing configuration before the login
  // has it: a setup stopped from outside (a power cut, the process killed)
  // between the change and the new configuration would otherwise leave the
  // nightly backup with a password the login no longer has.
  if (!err) r.cfg.LoginPassword = mustSeal(r.loginPassword);
  if (!err && sameLogin(r.haveOld ? &r.old : nullptr, r.cfg)) {
    r.old.PendingLoginPassword = r.cfg.LoginPassword;
    if (Err e = saveConfig(r.old)) logf("no se pudo guardar la nueva contraseña del usuario de copias: %v", e);
  }
  for (size_t i = 0; !err && i < statements.size(); i++) err = execSQL(r.ctx, r.admin, statements[i]);
  if (err) {
    printItems(r.out, "ERROR creando el usuario de copias:", err);
    return r.stop(SetupFailure::BackupLogin);
  }
  // Nothing more is asked as administrator.
  r.admin.close();
  return true;
}

// Sealed before, now proved by connecting as the login itself.
bool proveBackupLogin(SetupRun& r) {
  std::vector<std::string> problems;
  Err checkErr = checkBackupLogin(background(), r.cfg, r.loginPassword, problems);
  if (checkErr || !problems.empty()) {
    std::string list = "[" + join(problems, " ") + "]";  // empty after an error
    if (checkErr)
      printItems(r.out, "ERROR: el usuario de copias no tiene exactamente los permisos esperados:", list, checkErr);
    else printItems(r.out, "ERROR: el usuario de copias no tiene exactamente los permisos esperados:", list);
    return r.stop(SetupFailure::BackupLogin);
  }
  fprint(r.out, "OK: usuario %q creado: solo puede hacer copias (no puede escribir ni leer tablas).\n", r.cfg.Login);
  return true;
}

bool folderFailed(SetupRun& r, const std::string& what, const std::string& dir, const Err& e) {
  printItems(r.out, what, dir, e);
  r.result.folder = dir;
  return r.stop(SetupFailure::Folder);
}

// The second folder, when its disk is there now; otherwise the first night
// it is there makes it.
bool prepareSecondFolder(SetupRun& r) {
  const std::string& dir = r.cfg.SecondDest;
  if (dir.empty()) return true;
  std::string root = diskRootOf(dir);
  if (root.empty() || !isFolder(root)) {
    printItems(r.out, "AVISO: la segunda carpeta no está conectada ahora:", dir);
    r.out("Cuando lo esté, recibirá la última copia comprobada.\n");
    return true;
  }
  bool created = false;
  if (Err e = createDestination(dir, created)) return folderFailed(r, "ERROR creando", dir, e);
  // One the clinic already had keeps its list; a disk in FAT or exFAT keeps
  // none (the copies are encrypted all the same): a word either way.
  if (std::string warning = created ? "" : destinationWarning(dir); !warning.empty()) {
    printItems(r.out, "AVISO:", warning);
    r.result.warnings.push_back(warning);
  }
  return true;
}

// Whether the folder's disk keeps access lists (not FAT or exFAT).
bool keepsRights(const std::string& dir) {
  FolderFacts facts;
  return folderFacts(dir, facts) || facts.holdsRights;
}

// Folders; SQL Server itself writes the .bak files into the staging folder.
// Only the program's users may write in its folder, and only they (and SQL
// Server) may read the plain .bak files while a run is going. A destination
// folder that setup makes, or its own in the state directory, gets the list
// of "copias"; one that the clinic already had keeps its own, with a word
// when others may write in it.
bool prepareFolders(SetupRun& r) {
  if (Err e = createStaging(r.cfg.Staging)) return folderFailed(r, "ERROR creando", r.cfg.Staging, e);
  bool created = false;
  if (Err e = createDestination(r.cfg.Dest, created)) return folderFailed(r, "ERROR creando", r.cfg.Dest, e);
  if (Err e = protectStateDir(stateDir())) return folderFailed(r, "ERROR protegiendo la carpeta", stateDir(), e);
  if (Err e = protectStaging(r.cfg.Staging)) return folderFailed(r, "ERROR protegiendo la carpeta", r.cfg.Staging, e);
  bool ours = created || (pathWithin(r.cfg.Dest, stateDir()) && !samePath(r.cfg.Dest, stateDir()));
  if (ours && keepsRights(r.cfg.Dest)) {
    if (Err e = protectDestination(r.cfg.Dest)) return folderFailed(r, "ERROR protegiendo la carpeta", r.cfg.Dest, e);
  } else if (std::string warning = destinationWarning(r.cfg.Dest); !warning.empty()) {
    printItems(r.out, "AVISO:", warning);
    r.result.warnings.push_back(warning);
  }
  if (!prepareSecondFolder(r)) return false;
  if (!serviceNeedsGrant(r.cfg.ServiceAccount)) return true;
  if (Err e = grantModify(r.cfg.Staging, r.cfg.ServiceAccount)) {
    printItems(r.out, "ERROR dando permiso al servicio de SQL Server sobre", r.cfg.Staging, ":", e);
    r.result.folder = r.cfg.Staging;
    return r.stop(SetupFailure::Folder);
  }
  fprint(r.out, "OK: el servicio de SQL Server (%s) puede escribir en %s\n", r.cfg.ServiceAccount, r.cfg.Staging);
  return true;
}

// The copy password given (its length was checked before the login changed),
// the stored one, or one typed now.
bool chooseCopyPassword(SetupRun& r) {
  if (!r.opts.copyPassword.empty()) {
    r.copyPassword = r.opts.copyPassword;
    r.cfg.ZipPassword = mustSeal(r.opts.copyPassword);
    r.out("OK: contraseña de las copias recibida (no se muestra).\n");
    return true;
  }
  if (r.keptPassword) {
    // Only for reading back the archives already there: without it they wait for the nightly run.
    (void)unseal(r.cfg.ZipPassword, r.copyPassword);
    return true;
  }
  std::string typed;
  if (Err e = askCopyPassword(r.out, typed)) {
    if (isError(e, errEOF))
      r.out(
          "ERROR: no se pudo leer la contraseña (la entrada se ha cerrado); usa COPIA_CONTRASENA o ejecútalo en "
          "una consola.\n");
    else printItems(r.out, "ERROR: no se pudo leer la contraseña:", e);
    return r.stop(SetupFailure::Password, 2);
  }
  r.cfg.ZipPassword = mustSeal(typed);
  r.copyPassword = typed;
  return true;
}

// Included folders (checked before); the backup leaves out its own folders.
void warnOwnFolders(SetupRun& r) {
  for (const std::string& folder : r.cfg.Folders)
    for (const std::string& own : ownFoldersWithin(folder, {r.cfg.Staging, r.cfg.Dest}))
      printItems(r.out, "AVISO: la carpeta", folder, "contiene", own,
                 "(carpeta de Arcadel), que no se incluirá en las copias.");
}

bool saveConfiguration(SetupRun& r) {
  if (Err e = saveConfig(r.cfg)) {
    printItems(r.out, "ERROR guardando la configuración:", e);
    return r.stop(SetupFailure::Saving);
  }
  r.result.config = r.cfg;
  printItems(r.out, "Configuración guardada en", configPath());
  printItems(r.out, "Las copias se guardan en:", r.cfg.Dest);
  printItems(r.out, "Retención:", r.cfg.Retention, "· aviso cuando el disco pase del", r.cfg.WarnPct, "%");
  if (!r.cfg.Folders.empty())
    printItems(r.out, "Carpetas incluidas en cada copia (cifradas):", join(r.cfg.Folders, " · "));
  if (!r.cfg.SecondDest.empty() && r.cfg.SecondEject)
    printItems(r.out, "Segunda copia en:", r.cfg.SecondDest, "(el disco se expulsa después de cada copia)");
  else if (!r.cfg.SecondDest.empty()) printItems(r.out, "Segunda copia en:", r.cfg.SecondDest);
  return true;
}

bool anyExists(const std::vector<std::string>& paths) {
  return std::any_of(paths.begin(), paths.end(), [](const std::string& p) { return pathExists(p); });
}

// The program in its folder, where only administrators may change it, and an
// uninstall entry that an earlier version left follows it there.
Err placeProgram(SetupRun& r, const std::string& exe) {
  if (Err e = installCopy(exe, r.result.program)) return e;
  if (!r.opts.beforeTask && uninstallEntryExists()) {
    if (Err e = registerUninstall(r.result.program)) logf("no se pudo poner al día la entrada en Aplicaciones: %v", e);
    else logf("entrada en Aplicaciones puesta al día (%s)", r.result.program);
  }
  return {};
}

// The installed copy and the nightly task; a task that cannot be made is a
// warning. An installation of an earlier version, whose copies lie in the
// state directory, is moved to the program folder, also without the task.
void installNightlyTask(SetupRun& r) {
  bool upgrade = anyExists(earlierProgramCopies());
  if (r.opts.noTask && !upgrade) return;
  std::string exe;
  Err taskErr = executablePath(exe);
  std::string scheduled;
  if (!taskErr) taskErr = placeProgram(r, exe);
  // The task runs the windowless twin, so no window opens at night.
  if (!taskErr) scheduled = installSilentCopy(exe, r.result.program);
  if (!r.opts.noTask) {
    if (!taskErr && r.opts.beforeTask) taskErr = r.opts.beforeTask(r.result.program);
    if (!taskErr) taskErr = installTask(scheduled);
  }
  // What an earlier version installed beside the state files is of no use
  // now, and the user who ran setup could change it.
  if (upgrade) removeEarlierCopies(exe);
  if (taskErr) {
    printItems(r.out, "AVISO: no se pudo crear la tarea programada:", taskErr);
    return;
  }
  if (r.opts.noTask) return;
  r.result.taskInstalled = true;
  r.out(
      "Tarea programada «Arcadel» creada: cada noche a las 00:30 mientras esta sesión de Windows esté abierta, y "
      "diez minutos después de cada inicio de sesión.\n");
  // A windowless twin that the task does not run would only be a stale copy.
  if (scheduled != silentProgramPath()) (void)removeFile(silentProgramPath());
}

}  // namespace

SetupResult runSetup(const SetupOptions& opts, const Writer& out) {
  SetupRun r(opts, out);
  composeRecord(r);
  if (!checkInput(r) || !connectAsAdministrator(r) || !checkServer(r) || !listDatabases(r)) return r.result;
  readServiceAccount(r);
  if (!giveLoginNewPassword(r)) return r.result;
  LoginPasswordKept keep{r.haveOld ? &r.old : nullptr, r.cfg};
  if (!proveBackupLogin(r) || !prepareFolders(r) || !chooseCopyPassword(r)) return r.result;
  warnOwnFolders(r);
  if (!saveConfiguration(r)) return r.result;
  keep.done = true;
  // What the destination already holds is proved now and watched from tonight on.
  if (!r.copyPassword.empty()) adoptArchives(r.cfg.Dest, r.copyPassword, r.out);
  installNightlyTask(r);
  r.result.exitCode = 0;
  return r.result;
}

int cmdSetup(const Args& args) {
  SetupOptions o;
  std::string retention;
  int64_t daily = 0, monthly = 0;
  multiFlag include;
  FlagSet fs("configurar");
  fs.addString("servidor", &o.server, defaultServer, "instancia de SQL Server de Gesden");
  fs.addString("carpeta", &o.dest, "",
               "carpeta donde se guardan las copias (por defecto C:\\ProgramData\\Arcadel\\copias)");
  fs.addInt("diarias", &daily, 7, "copias diarias que se guardan (la última de cada día)");
  fs.addInt("mensuales", &monthly, 6, "copias mensuales que se guardan además (la última de cada mes); 0 = ninguna");
  fs.addString("retencion", &retention, "",
               "opcional: «todo» para guardar todas, o «diarias:N,mensuales:M» (manda sobre --diarias/--mensuales)");
  fs.addInt("aviso", &o.warnPct, 80, "avisar cuando el disco de las copias pase de este % de uso");
  fs.addBool("sin-tarea", &o.noTask, false, "no crear la tarea programada");
  fs.addMulti("incluir-carpeta", &include,
              "carpeta que se añade (cifrada) a cada copia; se puede repetir. Sin esta opción se conservan las ya "
              "configuradas");
  fs.addBool("sin-carpetas", &o.noFolders, false, "quitar todas las carpetas incluidas");
  fs.addString("segunda-carpeta", &o.secondDest, "",
               "carpeta de un disco USB o de red que recibe cada noche una copia de la copia; sin esta opción se "
               "conserva la ya configurada");
  fs.addBool("sin-segunda-carpeta", &o.noSecond, false, "quitar la segunda carpeta");
  fs.addBool("expulsar", &o.eject, false, "expulsar el disco USB de la segunda carpeta después de cada copia");
  fs.addInt("dias-segunda-copia", &o.secondMaxDays, defaultSecondMaxDays,
            "días sin segunda copia comprobada a partir de los cuales «arcadel estado» da un problema");
  fs.addInt("aviso-nube", &o.cloudWarnGB, defaultCloudWarnGB,
            "avisar cuando las copias pasen de estos GB en Google Drive (con su papelera de 30 días)");
  if (int code = fs.parse(args); code >= 0) return code;
  // Nothing is written in the state directory before it is known to be ours.
  std::vector<std::string> notes;
  if (Err e = trustStateDirectory(notes)) {
    printItems(uiOut, "ERROR:", e);
    return 1;
  }
  // Setup goes on without its log file: it reports on the console.
  (void)openLog();
  for (const std::string& note : notes) {
    logf("%s", note);
    printItems(uiOut, "AVISO:", note);
  }
  RunLock installer;
  bool busy = false;
  if (Err e = takeInstallerLock(installer, busy); busy) {
    uiOut(
        "ERROR: ya hay un instalador, una configuración o una desinstalación de Arcadel en marcha en este "
        "ordenador. Espera a que termine: esta no cambia nada.\n");
    return 1;
  } else if (e) {
    logf("no se pudo tomar %s: %v", installerLockPath(), e);
  }
  // The retention text is checked by setup and stored as written.
  o.retention = retention.empty() ? format("diarias:%d,mensuales:%d", daily, monthly) : retention;
  o.folders = include.values;
  o.copyPassword = getEnv("COPIA_CONTRASENA");
  SetupResult done = runSetup(o, uiOut);
  // The installer takes these steps itself; a technician at the console is told.
  if (done.exitCode == 0)
    uiOut(
        "Siguiente paso: «arcadel ahora» para la primera copia, y «arcadel restaurar-prueba» para comprobar que se "
        "puede recuperar.\n");
  return done.exitCode;
}

}  // namespace arcadel
