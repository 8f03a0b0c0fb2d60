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
  (void)removeDir(dest);  // only when nothing else is left in it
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
    steps.push_back(failedStep(path, "ERROR: " + e.text()));
    ok = false;
  }
  return ok;
}

}  // namespace

step failedStep(const std::string& what, const std::string& result) { return {what, result, true}; }

std::string reportLine(const step& s) { return format("  %-52s %s\n", s.what, s.result); }

bool removeStateFiles(const std::string& dir, std::vector<step>& steps) { return removeFiles(dir, stateFileNames(), steps); }

void emptyStaging(const std::string& dir) {
  std::vector<DirEntry> entries;
  (void)listDir(dir, entries);
  for (const DirEntry& d : entries) {
    std::string path = joinPath(dir, d.name);
    // A folder goes only when empty; a link to one is removed, never followed.
    if (d.info.isDir && !d.info.isLink) (void)removeDir(path);
    else if (removeFile(path)) (void)removeDir(path);
  }
  (void)removeDir(dir);
}

LoginRemoval dropBackupLogin(const Config& c) {
  DB db;
  return dropBackupLogin(withTimeout(background(), databaseSeconds), c, db);
}

namespace {

LoginRemoval removalFailed(const std::string& result) { return {result, true, false}; }

// The login's user in each database; names that are no safe identifier are
// skipped. dropped counts the users removed.
Err dropLoginUsers(const Context& ctx, const Config& c, DB& db, int64_t& dropped, std::string& failure) {
  std::vector<std::string> databases = c.Databases;
  if (databases.empty() && userDatabases(ctx, db, databases)) databases.clear();
  for (const std::string& name : databases) {
    if (!validIdent(name)) continue;
    int64_t count = 0;
    if (Err e = queryInt(ctx, db, format("SELECT COUNT(*) FROM [%s].sys.database_principals WHERE name = @p1", name),
                         {sqlText(c.Login)}, count)) {
      failure = "ERROR: " + e.text();
      return e;
    }
    if (count == 0) continue;
    if (Err e = execSQL(ctx, db, format("USE [%s]; DROP USER [%s];", name, c.Login))) {
      failure = "ERROR borrando el usuario en " + name + ": " + e.text();
      return e;
    }
    dropped++;
  }
  return {};
}

// The server login, only when it is a SQL login without sysadmin.
LoginRemoval dropServerLogin(const Context& ctx, const Config& c, DB& db, int64_t dropped) {
  ResultSet rs;
  if (Err e = querySQL(ctx, db,
                       "SELECT type, IS_SRVROLEMEMBER('sysadmin', name) FROM sys.server_principals WHERE name = @p1",
                       {sqlText(c.Login)}, rs))
    return removalFailed("ERROR: " + e.text());
  if (rs.rows.empty()) {
    if (dropped > 0) return {format("usuario borrado en %d bases (el login ya no existía)", dropped)};
    return {"no existía"};
  }
  const std::vector<SqlValue>& row = rs.rows[0];
  std::string type = row.size() > 0 && !row[0].null ? row[0].text : "";
  int64_t sysadmin = 0;
  if (row.size() < 2 || scanInt(row[1], sysadmin)) sysadmin = 0;
  if (type != "S" || sysadmin == 1) return removalFailed("ERROR: " + c.Login + " no es un login SQL de copias; no se borra");
  if (Err e = execSQL(ctx, db, format("USE [master]; DROP LOGIN [%s];", c.Login)))
    return removalFailed("ERROR borrando el login: " + e.text());
  return {format("borrado (login y usuario en %d bases)", dropped)};
}

}  // namespace

LoginRemoval dropBackupLogin(const Context& ctx, const Config& c, DB& db) {
  // Only the program's own login is ever named in a statement.
  if (Err e = safeToDrop(c.Login)) return removalFailed("ERROR: " + e.text());
  if (Err e = openDB(ctx, c.Server, "", "", "master", db))
    return {"ERROR: no se pudo entrar con el usuario de Windows actual (" + errCode(e) +
                "); usa el script SQL del README",
            true, true};
  int64_t dropped = 0;
  std::string failure;
  if (dropLoginUsers(ctx, c, db, dropped, failure)) return removalFailed(failure);
  return dropServerLogin(ctx, c, db, dropped);
}

step dropScratchStep(const Context& ctx, DB& db, const std::string& staging) {
  const char* what = "Base de prueba de restauración";
  bool existed = false;
  if (Err e = dropScratch(ctx, db, staging, &existed)) return failedStep(what, "ERROR: " + e.text());
  return {what, existed ? "borrada" : "no existía"};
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

step scheduleSelfDelete(const std::string& exe, const std::string& dir) {
  const char* what = "El programa Arcadel y su carpeta";
  if (Err e = startDetached(selfDeleteProcess(selfDeleteTargets(exe), dir))) return failedStep(what, "ERROR: " + e.text());
  return {what, programDeleted};
}

namespace {

// The step of something that is removed: "borrada", "no existía" or the error.
step removalStep(const char* what, const Err& e, bool existed) {
  if (e) return failedStep(what, "ERROR: " + e.text());
  return {what, existed ? "borrada" : "no existía"};
}

// What one uninstall works with, step by step.
struct UninstallRun {
  UninstallRun(const UninstallOptions& o, const Writer& w) : opts(o), out(w) {}
  const UninstallOptions& opts;
  const Writer& out;
  const std::string dir = stateDir();
  bool configRead = false;
  Config work;  // the configuration, with defaults where it says nothing
  RunLock lock;
  bool busy = false;
  std::string exe;
  bool deleteLater = false;
  bool copiesDeleted = false;
  std::vector<step> steps;
};

void readConfiguration(UninstallRun& r) {
  Config cfg;
  r.configRead = !loadConfig(cfg);
  if (!r.configRead) cfg = Config{};  // nothing of a file that could not be read
  r.work = cfg;
  r.work.Server = !r.opts.server.empty() ? r.opts.server : !cfg.Server.empty() ? cfg.Server : defaultServer;
  if (r.work.Login.empty()) r.work.Login = backupLoginName;
  if (r.work.Staging.empty()) r.work.Staging = defaultStaging();
}

// A backup or a restore test running now would write its files again after
// they are removed, and uses the scratch database: say so and leave that alone.
void takeRunLock(UninstallRun& r) {
  // A lock that cannot be made is no sign of a run: the files go in any case.
  (void)acquireRunLock(runLockPath(), r.lock, r.busy);
  if (r.busy)
    r.steps.push_back(failedStep("Copia o prueba de restauración en marcha",
                                 "ERROR: vuelve a desinstalar cuando termine (lo que deje se borra entonces)"));
}

// The backup login, then a scratch database that an interrupted restore test
// left behind (it holds patient data), on the same connection.
void removeServerAccess(UninstallRun& r) {
  if (r.opts.keepLogin) {
    r.steps.push_back({loginWhat, "se mantiene (--mantener-login)"});
    return;
  }
  DB db;
  LoginRemoval login = dropBackupLogin(withTimeout(background(), databaseSeconds), r.work, db);
  if (!r.configRead && r.opts.server.empty() && login.unreachable)
    login = {"no comprobado (no queda configuración; usa --servidor para comprobarlo)", false, true};
  r.steps.push_back({loginWhat, login.result, login.failed});
  if (r.busy || login.unreachable) return;
  Context ctx = withTimeout(background(), databaseSeconds);
  // The login step connects only for a login of the program's own.
  if (!db.isOpen() && openDB(ctx, r.work.Server, "", "", "master", db)) db.close();
  if (db.isOpen()) r.steps.push_back(dropScratchStep(ctx, db, r.work.Staging));
}

// The state files, the staging folder and the run lock.
void removeLocalFiles(UninstallRun& r) {
  bool removed = removeStateFiles(r.dir, r.steps);
  emptyStaging(r.work.Staging);
  releaseRunLock(r.lock);
  if (!r.busy && !removeFiles(r.dir, {runLockFileName}, r.steps)) removed = false;
  if (removed) r.steps.push_back({"Archivos de Arcadel en este ordenador", "borrados"});
}

// The archives, only where the configuration says they are.
void handleCopies(UninstallRun& r) {
  if (!r.configRead || r.work.Dest.empty()) return;
  r.steps.push_back(copiesStep(r.work.Dest, r.opts.deleteCopies));
  r.copiesDeleted = r.opts.deleteCopies;
}

// The program. With the pause its deletion starts once the window closes, so
// that the wait is counted from the program's end.
void removeProgram(UninstallRun& r) {
  const char* what = "El programa Arcadel y su carpeta";
  Err exeErr = executablePath(r.exe);
  if (r.opts.keepProgram) {
    r.steps.push_back({r.exe, "se mantiene (--mantener-programa)"});
  } else if (exeErr) {
    r.steps.push_back(failedStep(what, "ERROR: " + exeErr.text()));
  } else if (r.opts.pause) {
    r.steps.push_back({what, programDeleted});
    r.deleteLater = true;
  } else {
    r.steps.push_back(scheduleSelfDelete(r.exe, r.dir));
  }
}

std::string reportText(const UninstallRun& r, bool failed) {
  std::string report = "Arcadel: desinstalación\n";
  for (const step& s : r.steps) report += reportLine(s);
  if (failed)
    report += "Terminó con errores (arriba). Se puede volver a ejecutar sin riesgo.\n";
  else if (r.copiesDeleted)
    report += "Listo. Gesden no se ha tocado. Las copias de su carpeta se han borrado (--borrar-copias); si la "
              "carpeta\nse sincronizaba con Google Drive, allí también se borran y quedan un tiempo en su papelera.\n";
  else
    report += "Listo. Gesden no se ha tocado. Las copias que ya había siguen en su carpeta (y en Google Drive,\n"
              "si la sincronizabas): guarda la contraseña de las copias, la necesitarás para abrirlas.\n";
  return report;
}

// The pause, then the deletion that waited for it.
void finish(UninstallRun& r, UninstallResult& res) {
  if (r.opts.pause) {
    r.out("\nPulsa Intro para cerrar esta ventana.\n");
    waitForEnter();
  }
  if (!r.deleteLater) return;
  step deletion = scheduleSelfDelete(r.exe, r.dir);
  if (!deletion.failed) return;
  r.out(reportLine(deletion));
  res.steps.push_back(deletion);
  res.failed = true;
}

}  // namespace

UninstallResult runUninstall(const UninstallOptions& opts, const Writer& out) {
  UninstallRun r(opts, out);
  readConfiguration(r);
  takeRunLock(r);
  bool existed = false;
  Err e = removeTask(existed);
  r.steps.push_back(removalStep("Copia de cada noche", e, existed));
  e = unregisterUninstall(existed);
  r.steps.push_back(removalStep("Entrada en Configuración › Aplicaciones", e, existed));
  removeServerAccess(r);
  removeLocalFiles(r);
  handleCopies(r);
  removeProgram(r);
  UninstallResult res;
  res.failed = std::any_of(r.steps.begin(), r.steps.end(), [](const step& s) { return s.failed; });
  res.steps = r.steps;
  r.out(reportText(r, res.failed));
  finish(r, res);
  res.exitCode = res.failed ? 1 : 0;
  return res;
}

int cmdUninstall(const Args& args) {
  UninstallOptions o;
  FlagSet fs("desinstalar");
  fs.addBool("borrar-copias", &o.deleteCopies, false, "borrar también las copias guardadas (por defecto se conservan)");
  fs.addBool("mantener-login", &o.keepLogin, false, "no borrar el usuario de SQL de las copias");
  fs.addBool("mantener-programa", &o.keepProgram, false, "no borrar el propio programa");
  fs.addString("servidor", &o.server, "", "instancia de SQL Server (por defecto la configurada, o localhost\\INFOMED)");
  fs.addBool("pausa", &o.pause, false, "esperar Intro antes de cerrar la ventana (desde Aplicaciones)");
  if (int code = fs.parse(args); code >= 0) return code;
  return runUninstall(o, uiOut).exitCode;
}

}  // namespace arcadel
