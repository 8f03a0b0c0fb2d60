#include "uninstall.h"

#include "backup_login.h"
#include "commands.h"
#include "console.h"
#include "fs.h"
#include "options.h"
#include "osenv.h"
#include "paths.h"
#include "program.h"
#include "restore_test.h"
#include "retention.h"
#include "runlock.h"
#include "task.h"
#include "text.h"
#include "uninstall_entry.h"

namespace arcadel {

namespace {

// All the database work of the login step shares this deadline.
constexpr double databaseSeconds = 60;

const char* const loginWhat = "Acceso de copias a Gesden";
const char* const programDeleted = "se borra en unos segundos, al cerrar este programa";

struct Options {
  bool deleteCopies = false;
  bool keepLogin = false;
  bool keepProgram = false;
  bool pause = false;
  std::string server;
};

// Discards one line of standard input: up to and including a line feed, or to its end.
void waitForEnter() {
  char c = 0;
  size_t got = 0;
  while (!readStdin(&c, 1, got) && got == 1 && c != '\n') {
  }
}

// The archives of dest: kept and counted, or with --borrar-copias removed
// (the folder too when nothing else is left in it).
step copiesStep(const std::string& dest, bool remove) {
  std::vector<copyFile> copies;
  if (listCopies(dest, copies)) copies.clear();
  step s{"Copias en " + dest, ""};
  if (!remove) {
    s.result = format("se conservan (%d). Para abrirlas hace falta la contraseña de las copias (vuestro técnico las "
                      "abre con 7-Zip)",
                      copies.size());
    return s;
  }
  size_t removed = 0;
  for (const copyFile& c : copies)
    if (!removeFile(joinPath(dest, c.Name))) removed++;
  removeDir(dest);
  s.result = format("%d borradas (--borrar-copias)", removed);
  return s;
}

// Removes the named files of dir; see removeStateFiles.
bool removeFiles(const std::string& dir, const std::vector<std::string>& names, std::vector<step>& steps) {
  bool ok = true;
  for (const std::string& name : names) {
    std::string path = joinPath(dir, name);
    Err e = removeFile(path);
    if (!e || isNotExist(e)) continue;
    steps.push_back({path, "ERROR: " + e.text()});
    ok = false;
  }
  return ok;
}

}  // namespace

bool stepFailed(const std::string& result) { return startsWith(result, "ERROR"); }

std::string reportLine(const step& s) { return format("  %-52s %s\n", s.what, s.result); }

bool removeStateFiles(const std::string& dir, std::vector<step>& steps) { return removeFiles(dir, stateFileNames(), steps); }

void emptyStaging(const std::string& dir) {
  std::vector<DirEntry> entries;
  listDir(dir, entries);
  for (const DirEntry& d : entries) {
    std::string path = joinPath(dir, d.name);
    // A folder goes only when empty; a link to one is removed, never followed.
    if (d.info.isDir && !d.info.isLink) removeDir(path);
    else if (removeFile(path)) removeDir(path);
  }
  removeDir(dir);
}

std::string dropBackupLogin(const Config& c) {
  DB db;
  return dropBackupLogin(withTimeout(background(), databaseSeconds), c, db);
}

std::string dropBackupLogin(const Context& ctx, const Config& c, DB& db) {
  // 1. Only the program's own login is ever named in a statement.
  if (Err e = safeToDrop(c.Login)) return "ERROR: " + e.text();

  // 2.
  if (Err e = openDB(ctx, c.Server, "", "", "master", db))
    return "ERROR: no se pudo entrar con el usuario de Windows actual (" + errCode(e) + "); usa el script SQL del README";

  // 3.
  std::vector<std::string> databases = c.Databases;
  if (databases.empty() && userDatabases(ctx, db, databases)) databases.clear();

  // 4. The login's user in each database; names that are no safe identifier are skipped.
  int64_t dropped = 0;
  for (const std::string& name : databases) {
    if (!validIdent(name)) continue;
    int64_t count = 0;
    if (Err e = queryInt(ctx, db, format("SELECT COUNT(*) FROM [%s].sys.database_principals WHERE name = @p1", name),
                         {sqlText(c.Login)}, count))
      return "ERROR: " + e.text();
    if (count == 0) continue;
    if (Err e = execSQL(ctx, db, format("USE [%s]; DROP USER [%s];", name, c.Login)))
      return "ERROR borrando el usuario en " + name + ": " + e.text();
    dropped++;
  }

  // 5. The server login, only when it is a SQL login without sysadmin.
  ResultSet rs;
  if (Err e = querySQL(ctx, db,
                       "SELECT type, IS_SRVROLEMEMBER('sysadmin', name) FROM sys.server_principals WHERE name = @p1",
                       {sqlText(c.Login)}, rs))
    return "ERROR: " + e.text();
  if (rs.rows.empty()) {
    if (dropped > 0) return format("usuario borrado en %d bases (el login ya no existía)", dropped);
    return "no existía";
  }
  const std::vector<SqlValue>& row = rs.rows[0];
  std::string type = row.size() > 0 && !row[0].null ? row[0].text : "";
  int64_t sysadmin = 0;
  if (row.size() < 2 || scanInt(row[1], sysadmin)) sysadmin = 0;
  if (type == "S" && sysadmin != 1) {
    if (Err e = execSQL(ctx, db, format("USE [master]; DROP LOGIN [%s];", c.Login)))
      return "ERROR borrando el login: " + e.text();
    return format("borrado (login y usuario en %d bases)", dropped);
  }
  return "ERROR: " + c.Login + " no es un login SQL de copias; no se borra";
}

std::string dropScratchReport(const Context& ctx, DB& db, const std::string& staging) {
  bool existed = false;
  if (Err e = dropScratch(ctx, db, staging, &existed)) return "ERROR: " + e.text();
  return existed ? "borrada" : "no existía";
}

std::vector<std::string> selfDeleteTargets(const std::string& exe) {
  std::string dir = dirName(exe);
  return {exe, joinPath(dir, silentProgramName), joinPath(dir, programFileName)};
}

DetachedStart selfDeleteProcess(const std::vector<std::string>& targets, const std::string& dir) {
  // The paths travel only as variables of the child's own environment; the
  // command text names the variables.
  DetachedStart d;
  std::vector<std::string> vars;
  for (size_t i = 0; i < targets.size(); i++) {
    vars.push_back(format("ARCADEL_BORRAR_%d", i + 1));
    d.env.push_back(vars.back() + "=" + targets[i]);
  }
  d.env.push_back("ARCADEL_CARPETA=" + dir);
  selfDeleteCommand(vars, "ARCADEL_CARPETA", d);
  d.creationFlags = createNoWindow | detachedProcess;
  // Not the folder it is to remove.
  d.workDir = dirName(dir);
  return d;
}

std::string scheduleSelfDelete(const std::string& exe, const std::string& dir) {
  if (Err e = startDetached(selfDeleteProcess(selfDeleteTargets(exe), dir))) return "ERROR: " + e.text();
  return programDeleted;
}

int cmdUninstall(const Args& args) {
  // 1. Options, and the working configuration.
  Options o;
  FlagSet fs("desinstalar");
  fs.addBool("borrar-copias", &o.deleteCopies, false, "borrar también las copias guardadas (por defecto se conservan)");
  fs.addBool("mantener-login", &o.keepLogin, false, "no borrar el usuario de SQL de las copias");
  fs.addBool("mantener-programa", &o.keepProgram, false, "no borrar el propio programa");
  fs.addString("servidor", &o.server, "", "instancia de SQL Server (por defecto la configurada, o localhost\\INFOMED)");
  fs.addBool("pausa", &o.pause, false, "esperar Intro antes de cerrar la ventana (desde Aplicaciones)");
  if (int code = fs.parse(args); code >= 0) return code;

  const std::string dir = stateDir();
  Config cfg;
  const bool configRead = !loadConfig(cfg);
  if (!configRead) cfg = Config{};  // nothing of a file that could not be read
  Config work = cfg;
  work.Server = !o.server.empty() ? o.server : !cfg.Server.empty() ? cfg.Server : defaultServer;
  if (work.Login.empty()) work.Login = backupLoginName;
  if (work.Staging.empty()) work.Staging = defaultStaging();

  std::vector<step> steps;
  // A backup or a restore test running now would write its files again after
  // they are removed, and uses the scratch database: say so and leave that alone.
  RunLock lock;
  bool busy = false;
  acquireRunLock(runLockPath(), lock, busy);
  if (busy)
    steps.push_back({"Copia o prueba de restauración en marcha",
                     "ERROR: vuelve a desinstalar cuando termine (lo que deje se borra entonces)"});

  // 2-3.
  steps.push_back({"Copia de cada noche", removeTaskReport()});
  steps.push_back({"Entrada en Configuración › Aplicaciones", unregisterUninstall()});

  // 4. The backup login, then a scratch database that an interrupted restore
  // test left behind (it holds patient data), on the same connection.
  if (o.keepLogin) {
    steps.push_back({loginWhat, "se mantiene (--mantener-login)"});
  } else {
    DB db;
    std::string result = dropBackupLogin(withTimeout(background(), databaseSeconds), work, db);
    bool unreachable = contains(result, "no se pudo entrar");
    if (!configRead && o.server.empty() && unreachable)
      result = "no comprobado (no queda configuración; usa --servidor para comprobarlo)";
    steps.push_back({loginWhat, result});
    if (!busy && !unreachable) {
      Context ctx = withTimeout(background(), databaseSeconds);
      // The login step connects only for a login of the program's own.
      if (!db.isOpen() && openDB(ctx, work.Server, "", "", "master", db)) db.close();
      if (db.isOpen()) steps.push_back({"Base de prueba de restauración", dropScratchReport(ctx, db, work.Staging)});
    }
  }

  // 5-7. The state files, the staging folder and the run lock.
  bool filesRemoved = removeStateFiles(dir, steps);
  emptyStaging(work.Staging);
  releaseRunLock(lock);
  if (!busy && !removeFiles(dir, {baseName(runLockPath())}, steps)) filesRemoved = false;
  if (filesRemoved) steps.push_back({"Archivos de Arcadel en este ordenador", "borrados"});

  // 8. The archives, only where the configuration says they are.
  bool copiesDeleted = false;
  if (configRead && !work.Dest.empty()) {
    steps.push_back(copiesStep(work.Dest, o.deleteCopies));
    copiesDeleted = o.deleteCopies;
  }

  // 9. The program. With the pause its deletion starts once the window
  // closes, so that the wait is counted from the program's end.
  std::string exe;
  Err exeErr = executablePath(exe);
  bool deleteLater = false;
  if (o.keepProgram) {
    steps.push_back({exe, "se mantiene (--mantener-programa)"});
  } else if (exeErr) {
    steps.push_back({"El programa Arcadel y su carpeta", "ERROR: " + exeErr.text()});
  } else if (o.pause) {
    steps.push_back({"El programa Arcadel y su carpeta", programDeleted});
    deleteLater = true;
  } else {
    steps.push_back({"El programa Arcadel y su carpeta", scheduleSelfDelete(exe, dir)});
  }

  // 10-11.
  std::string report = "Arcadel: desinstalación\n";
  bool failed = false;
  for (const step& s : steps) {
    report += reportLine(s);
    if (stepFailed(s.result)) failed = true;
  }
  if (failed) {
    report += "Terminó con errores (arriba). Se puede volver a ejecutar sin riesgo.\n";
  } else if (copiesDeleted) {
    report += "Listo. Gesden no se ha tocado. Las copias de su carpeta se han borrado (--borrar-copias); si la "
              "carpeta\nse sincronizaba con Google Drive, allí también se borran y quedan un tiempo en su papelera.\n";
  } else {
    report += "Listo. Gesden no se ha tocado. Las copias que ya había siguen en su carpeta (y en Google Drive,\n"
              "si la sincronizabas): guarda la contraseña de las copias, la necesitarás para abrirlas.\n";
  }
  uiOut(report);

  // 12.
  if (o.pause) {
    uiOut("\nPulsa Intro para cerrar esta ventana.\n");
    waitForEnter();
  }
  if (deleteLater) {
    std::string result = scheduleSelfDelete(exe, dir);
    if (stepFailed(result)) {
      uiOut(reportLine({"El programa Arcadel y su carpeta", result}));
      return 1;
    }
  }
  return failed ? 1 : 0;
}

}  // namespace arcadel
