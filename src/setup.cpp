#include "setup.h"

#include "backup_login.h"
#include "commands.h"
#include "console.h"
#include "db.h"
#include "folders.h"
#include "fs.h"
#include "options.h"
#include "osenv.h"
#include "password.h"
#include "paths.h"
#include "program.h"
#include "retention.h"
#include "runlog.h"
#include "secret.h"
#include "state.h"
#include "task.h"
#include "text.h"

namespace arcadel {

namespace {


const char* const loginStatement =
    "IF SUSER_ID(N'%[1]s') IS NULL CREATE LOGIN [%[1]s] WITH PASSWORD = N'%[2]s', CHECK_POLICY = OFF, "
    "DEFAULT_DATABASE = [master] ELSE ALTER LOGIN [%[1]s] WITH PASSWORD = N'%[2]s'";
const char* const userStatement =
    "USE [%[2]s]; IF USER_ID(N'%[1]s') IS NULL CREATE USER [%[1]s] FOR LOGIN [%[1]s]; "
    "ALTER ROLE db_backupoperator ADD MEMBER [%[1]s]; ALTER ROLE db_denydatawriter ADD MEMBER [%[1]s];";

bool lettersAndDigits(const std::string& s) {
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// The copy password typed twice. A read that ends the input with nothing
// typed stops at once; text that came with the end of the input still counts
// for this pass, but no further pass is begun without more input.
Err askCopyPassword(std::string& password) {
  uiOut("Elige la CONTRASEÑA DE LAS COPIAS (mínimo 12 caracteres). Guárdala fuera de este ordenador:\n");
  uiOut("sin ella, ninguna copia se puede abrir. No la podemos recuperar.\n");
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
      uiOut("Demasiado corta.\n");
    } else if (first == second) {
      password = first;
      return {};
    } else {
      uiOut("No coinciden.\n");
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
    if (Err e = saveJSON(configPath(), *old)) logf("no se pudo guardar la nueva contraseña del usuario de copias: %v", e);
  }
};

}  // namespace

Err backupLoginStatements(const std::string& login, const std::string& password,
                          const std::vector<std::string>& databases, std::vector<std::string>& statements) {
  statements.clear();
  if (!isOwnLogin(login)) return errorf("el login %q no es de este programa", login);
  if (password.empty() || !lettersAndDigits(password))
    return newError("la contraseña generada tiene caracteres no permitidos");
  std::vector<std::string> out{format(loginStatement, login, password)};
  for (const std::string& d : databases) {
    if (!validIdent(d)) return errorf("nombre de base de datos no válido: %q", d);
    out.push_back(format(userStatement, login, d));
  }
  statements = std::move(out);
  return {};
}

int cmdSetup(const Args& args) {
  // 1. Options and the run log.
  std::string server, dest, retention;
  int64_t daily = 0, monthly = 0, warnPct = 0;
  bool noTask = false, noFolders = false;
  multiFlag include;
  FlagSet fs("configurar");
  fs.addString("servidor", &server, defaultServer, "instancia de SQL Server de Gesden");
  fs.addString("carpeta", &dest, "",
               "carpeta donde se guardan las copias (por defecto C:\\ProgramData\\Arcadel\\copias)");
  fs.addInt("diarias", &daily, 7, "copias diarias que se guardan (la última de cada día)");
  fs.addInt("mensuales", &monthly, 6, "copias mensuales que se guardan además (la última de cada mes); 0 = ninguna");
  fs.addString("retencion", &retention, "",
               "opcional: «todo» para guardar todas, o «diarias:N,mensuales:M» (manda sobre --diarias/--mensuales)");
  fs.addInt("aviso", &warnPct, 80, "avisar cuando el disco de las copias pase de este % de uso");
  fs.addBool("sin-tarea", &noTask, false, "no crear la tarea programada");
  fs.addMulti("incluir-carpeta", &include,
              "carpeta que se añade (cifrada) a cada copia; se puede repetir. Sin esta opción se conservan las ya "
              "configuradas");
  fs.addBool("sin-carpetas", &noFolders, false, "quitar todas las carpetas incluidas");
  if (int code = fs.parse(args); code >= 0) return code;
  openLog();

  // 2. The retention text is checked now and stored as written.
  if (retention.empty()) retention = format("diarias:%d,mensuales:%d", daily, monthly);
  Retention parsed;
  if (Err e = ParseRetention(retention, parsed)) {
    printItems(uiOut, "ERROR:", e);
    return 2;
  }

  // 3. The new record; only the copy password and the folders are kept. The
  // nightly task runs in the state directory, so folders are stored absolute.
  std::string state = stateDir();
  Config cfg;
  cfg.Server = server;
  cfg.Login = backupLoginName;
  cfg.Dest = defaultDestination();
  if (!dest.empty() && absolutePath(dest, cfg.Dest)) cfg.Dest = cleanPath(dest);
  cfg.Staging = defaultStaging();
  cfg.Retention = retention;
  cfg.WarnPct = warnPct;
  Config old;
  bool haveOld = !loadConfig(old);
  bool keptPassword = false;
  if (haveOld && !old.ZipPassword.empty()) {
    cfg.ZipPassword = old.ZipPassword;
    cfg.Folders = old.Folders;
    keptPassword = true;
  }

  // What the user can correct is checked before anything on the server
  // changes: a setup that stops must leave a working backup working.
  std::string fromEnv = getEnv("COPIA_CONTRASENA");
  if (!fromEnv.empty() && !copyPasswordLongEnough(fromEnv)) {
    uiOut("ERROR: la contraseña de las copias debe tener al menos 12 caracteres.\n");
    return 2;
  }
  if (noFolders) cfg.Folders.clear();
  if (!include.values.empty()) {
    cfg.Folders.clear();
    for (const std::string& path : include.values) {
      // The folder that the backup will read is the normalised, absolute one.
      std::string folder;
      if (absolutePath(path, folder) || !isFolder(folder)) {
        printItems(uiOut, "ERROR: la carpeta no existe:", path);
        return 2;
      }
      cfg.Folders.push_back(folder);
    }
  }

  // 4-5. The administrator connection, as the Windows user.
  uiOut("Conectando con SQL Server con tu usuario de Windows...\n");
  Context ctx = background();
  DB admin;
  if (Err e = openDB(ctx, cfg.Server, "", "", "master", admin)) {
    fprint(uiOut, "ERROR: no se pudo entrar con el usuario de Windows actual (%s): %v\n", errCode(e), e);
    return 1;
  }

  // 6.
  int64_t sysadmin = 0;
  if (queryInt(ctx, admin, sysadminQuery, {}, sysadmin) || sysadmin != 1) {
    uiOut("ERROR: este usuario de Windows no administra SQL Server. Hazlo con el usuario que instaló Gesden, o pide "
          "ayuda al técnico (script SQL en el README).\n");
    return 1;
  }

  // 7.
  Err listErr = userDatabases(ctx, admin, cfg.Databases);
  if (listErr || cfg.Databases.empty()) {
    std::string line = "ERROR: no se encontraron las bases de datos de Gesden:";
    if (listErr) line += " " + listErr.text();
    uiOut(line + "\n");
    return 1;
  }
  printItems(uiOut, "Bases de datos a copiar:", join(cfg.Databases, ", "));

  // 8. Without the service account the folder right is simply not granted.
  ResultSet services;
  if (!querySQL(ctx, admin,
                "SELECT TOP 1 service_account FROM sys.dm_server_services WHERE servicename LIKE 'SQL Server (%'",
                {}, services) &&
      !services.rows.empty() && !services.rows[0].empty()) {
    std::string account;
    if (!scanText(services.rows[0][0], account)) cfg.ServiceAccount = account;
  }

  // 9. The login with a new password, mapped into every database.
  std::string loginPassword;
  std::vector<std::string> statements;
  Err stmtErr = randomPassword(loginPassword);
  if (!stmtErr) stmtErr = backupLoginStatements(cfg.Login, loginPassword, cfg.Databases, statements);
  // The new password goes into the existing configuration before the login
  // has it: a setup stopped from outside (a power cut, the process killed)
  // between the change and the new configuration would otherwise leave the
  // nightly backup with a password the login no longer has.
  if (!stmtErr) cfg.LoginPassword = mustSeal(loginPassword);
  if (!stmtErr && sameLogin(haveOld ? &old : nullptr, cfg)) {
    old.PendingLoginPassword = cfg.LoginPassword;
    if (Err e = saveJSON(configPath(), old)) logf("no se pudo guardar la nueva contraseña del usuario de copias: %v", e);
  }
  for (size_t i = 0; !stmtErr && i < statements.size(); i++) stmtErr = execSQL(ctx, admin, statements[i]);
  if (stmtErr) {
    printItems(uiOut, "ERROR creando el usuario de copias:", stmtErr);
    return 1;
  }
  // Nothing more is asked as administrator.
  admin.close();

  // 10-11. Sealed above, now proved by connecting as the login itself.
  LoginPasswordKept keep{haveOld ? &old : nullptr, cfg};
  std::vector<std::string> problems;
  Err checkErr = checkBackupLogin(background(), cfg, loginPassword, problems);
  if (checkErr || !problems.empty()) {
    std::string list = "[" + join(problems, " ") + "]";  // empty after an error
    if (checkErr)
      printItems(uiOut, "ERROR: el usuario de copias no tiene exactamente los permisos esperados:", list, checkErr);
    else
      printItems(uiOut, "ERROR: el usuario de copias no tiene exactamente los permisos esperados:", list);
    return 1;
  }

  // 12.
  fprint(uiOut, "OK: usuario %q creado: solo puede hacer copias (no puede escribir ni leer tablas).\n", cfg.Login);

  // 13. Folders; SQL Server itself writes the .bak files into the staging folder.
  for (const std::string& dir : {cfg.Staging, cfg.Dest}) {
    if (Err e = mkdirAll(dir)) {
      printItems(uiOut, "ERROR creando", dir, e);
      return 1;
    }
  }
  // Only the program's users may write in its folder, and only they (and SQL
  // Server, below) may read the plain .bak files while a run is going.
  if (Err e = protectStateDir(state)) {
    printItems(uiOut, "ERROR protegiendo la carpeta", state, e);
    return 1;
  }
  if (Err e = protectStaging(cfg.Staging)) {
    printItems(uiOut, "ERROR protegiendo la carpeta", cfg.Staging, e);
    return 1;
  }
  if (serviceNeedsGrant(cfg.ServiceAccount)) {
    if (Err e = grantModify(cfg.Staging, cfg.ServiceAccount)) {
      printItems(uiOut, "ERROR dando permiso al servicio de SQL Server sobre", cfg.Staging, ":", e);
      return 1;
    }
    fprint(uiOut, "OK: el servicio de SQL Server (%s) puede escribir en %s\n", cfg.ServiceAccount, cfg.Staging);
  }

  // 14. The copy password (its length was checked before the login changed).
  if (!fromEnv.empty()) {
    cfg.ZipPassword = mustSeal(fromEnv);
    uiOut("OK: contraseña de las copias recibida (no se muestra).\n");
  } else if (!keptPassword) {
    std::string typed;
    if (Err e = askCopyPassword(typed)) {
      if (isError(e, errEOF))
        uiOut("ERROR: no se pudo leer la contraseña (la entrada se ha cerrado); usa COPIA_CONTRASENA o ejecútalo en "
              "una consola.\n");
      else
        printItems(uiOut, "ERROR: no se pudo leer la contraseña:", e);
      return 2;
    }
    cfg.ZipPassword = mustSeal(typed);
  }

  // 15. Included folders (checked above); the backup leaves out its own folders.
  for (const std::string& folder : cfg.Folders)
    for (const std::string& own : ownFoldersWithin(folder, {cfg.Staging, cfg.Dest}))
      printItems(uiOut, "AVISO: la carpeta", folder, "contiene", own,
                 "(carpeta de Arcadel), que no se incluirá en las copias.");

  // 16-17.
  if (Err e = saveJSON(configPath(), cfg)) {
    printItems(uiOut, "ERROR guardando la configuración:", e);
    return 1;
  }
  keep.done = true;
  printItems(uiOut, "Configuración guardada en", configPath());
  printItems(uiOut, "Las copias se guardan en:", cfg.Dest);
  printItems(uiOut, "Retención:", cfg.Retention, "· aviso cuando el disco pase del", cfg.WarnPct, "%");
  if (!cfg.Folders.empty())
    printItems(uiOut, "Carpetas incluidas en cada copia (cifradas):", join(cfg.Folders, " · "));

  // 18. The installed copy and the nightly task.
  if (!noTask) {
    std::string exe;
    Err taskErr = executablePath(exe);
    std::string scheduled;
    if (!taskErr) {
      // The task runs the windowless twin, so no window opens at night.
      scheduled = installSilentCopy(exe, installCopy(exe));
      taskErr = installTask(scheduled);
    }
    if (taskErr) {
      printItems(uiOut, "AVISO: no se pudo crear la tarea programada:", taskErr);
    } else {
      uiOut("Tarea programada «Arcadel» creada: cada noche a las 00:30, y al iniciar sesión si el ordenador estaba "
            "apagado.\n");
      // A windowless twin that the task does not run would only be a stale copy.
      std::string silent = silentProgramPath();
      if (scheduled != silent) removeFile(silent);
    }
  }

  // 19.
  uiOut("Siguiente paso: «arcadel ahora» para la primera copia, y «arcadel restaurar-prueba» para comprobar que se "
        "puede recuperar.\n");
  return 0;
}

}  // namespace arcadel
