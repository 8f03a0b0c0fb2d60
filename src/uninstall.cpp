#include "uninstall.h"

#include "access.h"
#include "archive_names.h"
#include "backup_login.h"
#include "commands.h"
#include "console.h"
#include "elevation.h"
#include "fs.h"
#include "layout.h"
#include "options.h"
#include "osenv.h"
#include "paths.h"
#include "program.h"
#include "restore_steps.h"
#include "retention.h"
#include "runlock.h"
#include "screen.h"
#include "task.h"
#include "text.h"
#include "trust.h"
#include "uninstall_entry.h"

namespace arcadel {

namespace {

// All the database work of the login step shares this deadline.
constexpr double databaseSeconds = 60;

const char* const loginWhat = "Acceso de copias a Gesden";
const char* const entryWhat = "Entrada en Configuración › Aplicaciones";
const char* const filesWhat = "Archivos de Arcadel en este ordenador";
const char* const programWhat = "El programa Arcadel y su carpeta";
const char* const programDeleted = "se borra en unos segundos, al cerrar este programa";
// After a failed step what running uninstall again needs stays.
const char* const keptForAgain = "se mantiene, para volver a desinstalar";
const char* const filesKeptForAgain = "se mantienen, para volver a desinstalar";

// "1 base", "3 bases".
std::string databasesText(int64_t n) { return n == 1 ? "1 base" : format("%d bases", n); }

// The program's archives in a destination folder, by what their names say;
// a file of any other name stays.
struct ProgramArchives {
  std::vector<std::string> nightly, safety, unchecked, failedCheck;
  size_t total() const { return nightly.size() + safety.size() + unchecked.size() + failedCheck.size(); }
};

Err listProgramArchives(const std::string& dir, ProgramArchives& found) {
  found = ProgramArchives();
  std::vector<DirEntry> entries;
  if (Err e = listDir(dir, entries)) return e;
  for (const DirEntry& d : entries) {
    if (d.info.isDir) continue;
    switch (classifyName(d.name).kind) {
      case ArchiveKind::Nightly: found.nightly.push_back(d.name); break;
      case ArchiveKind::Safety: found.safety.push_back(d.name); break;
      case ArchiveKind::Unchecked:
      case ArchiveKind::CopyTemp: found.unchecked.push_back(d.name); break;
      case ArchiveKind::FailedCheck: found.failedCheck.push_back(d.name); break;
      case ArchiveKind::Foreign: break;
    }
  }
  return {};
}

// "7", or with archives of other kinds "7 de cada noche, 2 de antes de una
// recuperación y 1 sin comprobar".
std::string copiesCount(const ProgramArchives& a) {
  if (a.total() == a.nightly.size()) return format("%d", a.nightly.size());
  std::vector<std::string> parts;
  if (!a.nightly.empty()) parts.push_back(format("%d de cada noche", a.nightly.size()));
  if (!a.safety.empty()) parts.push_back(format("%d de antes de una recuperación", a.safety.size()));
  if (!a.unchecked.empty()) parts.push_back(format("%d sin comprobar", a.unchecked.size()));
  if (!a.failedCheck.empty())
    parts.push_back(
        format(a.failedCheck.size() == 1 ? "%d que no pasó la comprobación" : "%d que no pasaron la comprobación",
               a.failedCheck.size()));
  std::string last = parts.back();
  parts.pop_back();
  return parts.empty() ? last : join(parts, ", ") + " y " + last;
}

// Deletes every archive of found; the first error, if any, and how many went.
Err deleteArchives(const std::string& dest, const ProgramArchives& found, size_t& removed) {
  removed = 0;
  Err first;
  for (const std::vector<std::string>* names : {&found.nightly, &found.safety, &found.unchecked, &found.failedCheck})
    for (const std::string& name : *names) {
      Err e = removeFile(joinPath(dest, name));
      if (!e || isNotExist(e)) removed++;
      else if (!first) first = e;
    }
  return first;
}

// The archives of dest, every kind the program writes (a recovery's safety
// copy holds all of Gesden too): kept and counted, or with --borrar-copias
// removed (the folder too when nothing else is left in it). After a failed
// step they wait for the run that finishes.
step copiesStep(const std::string& dest, bool remove, bool failedBefore, size_t& removed) {
  removed = 0;
  ProgramArchives found;
  step s{"Copias en " + dest, ""};
  if (Err e = listProgramArchives(dest, found); e && !isNotExist(e)) {
    s.failed = remove && !failedBefore;
    s.result = (s.failed ? "ERROR: no se borran: " : "no se pudieron contar: ") + e.text();
    return s;
  }
  std::string count = copiesCount(found);
  if (remove && failedBefore) {
    s.result = format("se conservan (%s) hasta que la desinstalación termine sin errores", count);
    return s;
  }
  if (!remove) {
    s.result = format(
        "se conservan (%s). Para abrirlas hace falta la contraseña de las copias (tu técnico las abre "
        "con 7-Zip)",
        count);
    return s;
  }
  // Deleted as administrator: never through a link to another folder.
  std::string link;
  if (Err e = linkOnPath(dest, link); e || !link.empty()) {
    s.failed = true;
    s.result = format("ERROR: no se borran (%s): %s", count,
                      e ? e.text() : link + " es un enlace a otra carpeta (unión o enlace simbólico)");
    return s;
  }
  Err e = deleteArchives(dest, found, removed);
  (void)removeDir(dest);  // only when nothing else is left in it
  if (e) {
    s.failed = true;
    s.result = format("ERROR: borradas %d de %d: %v", removed, found.total(), e);
    return s;
  }
  std::string what = format(removed == 1 ? "%d borrada" : "%d borradas", removed);
  bool nightlyOnly = found.total() == found.nightly.size();
  s.result = nightlyOnly ? what + " (--borrar-copias)" : format("%s: %s (--borrar-copias)", what, count);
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

std::string reportLine(const step& s) {
  std::string line = format("  %-52s %s", s.what, s.result);
  if (runeCount(line) <= reportWidth) return line + "\n";
  std::vector<std::string> result = wrapWords(s.result, reportWidth - resultColumn);
  std::string out, under(resultColumn, ' ');
  size_t next = 0;
  if (runeCount(s.what) <= resultColumn - 3) {
    out = "  " + padRight(s.what, resultColumn - 3) + " " + (result.empty() ? "" : result[next++]) + "\n";
  } else {
    // The thing on lines of its own, its continuation indented a little more.
    std::vector<std::string> what = wrapWords(s.what, reportWidth - 4);
    for (size_t i = 0; i < what.size(); i++) out += (i == 0 ? "  " : "    ") + what[i] + "\n";
  }
  for (; next < result.size(); next++) out += under + result[next] + "\n";
  return out;
}

std::string reportParagraph(const std::string& text) {
  std::string out;
  for (const std::string& line : wrapWords(text, reportWidth)) out += line + "\n";
  return out;
}

bool uninstallNeedsElevation(const UninstallOptions& o, bool elevated) { return !elevated && !o.keepLogin; }

std::vector<std::string> uninstallRelaunchArgs(const std::string& callerSid, const std::vector<std::string>& args) {
  std::vector<std::string> relaunch{"desinstalar", "--pausa"};
  if (!callerSid.empty()) relaunch.insert(relaunch.end(), {"--usuario-windows", callerSid});
  relaunch.insert(relaunch.end(), args.begin(), args.end());
  return relaunch;
}

bool removeStateFiles(const std::string& dir, std::vector<step>& steps) {
  return removeFiles(dir, stateFileNames(), steps);
}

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
  LoginRemoval r = dropBackupLogin(withTimeout(background(), databaseSeconds), c, db);
  if (r.unreachable) r.result = cannotEnterResult(c, r.code);
  return r;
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
    if (dropped > 0) return {"usuario borrado en " + databasesText(dropped) + " (el login ya no existía)"};
    return {"no existía"};
  }
  const std::vector<SqlValue>& row = rs.rows[0];
  std::string type = row.size() > 0 && !row[0].null ? row[0].text : "";
  int64_t sysadmin = 0;
  if (row.size() < 2 || scanInt(row[1], sysadmin)) sysadmin = 0;
  if (type != "S" || sysadmin == 1)
    return removalFailed("ERROR: " + c.Login + " no es un login SQL de copias; no se borra");
  if (Err e = execSQL(ctx, db, format("USE [master]; DROP LOGIN [%s];", c.Login)))
    return removalFailed("ERROR borrando el login: " + e.text());
  return {"borrado (login y usuario en " + databasesText(dropped) + ")"};
}

}  // namespace

LoginRemoval dropBackupLogin(const Context& ctx, const Config& c, DB& db) {
  // Only the program's own login is ever named in a statement.
  if (Err e = safeToDrop(c.Login)) return removalFailed("ERROR: " + e.text());
  if (Err e = openDB(ctx, c.Server, "", "", "master", db)) {
    std::string code = errCode(e);
    return {"ERROR: no se pudo entrar con el usuario de Windows actual (" + code + ")", true, true, code};
  }
  int64_t dropped = 0;
  std::string failure;
  if (dropLoginUsers(ctx, c, db, dropped, failure)) return removalFailed(failure);
  return dropServerLogin(ctx, c, db, dropped);
}

bool loginUnchecked(bool configRead, bool serverGiven, const std::string& code) {
  return !configRead && !serverGiven && code == "sin_conexion";
}

const char* const accessScriptName = accessScriptFileName;

namespace {

// A name as QUOTENAME writes it: in brackets, a closing bracket doubled.
std::string bracketed(const std::string& name) {
  std::string out = "[";
  for (char ch : name) out += ch == ']' ? std::string("]]") : std::string(1, ch);
  return out + "]";
}

// A Unicode string literal, a quote doubled.
std::string nLiteral(const std::string& text) {
  std::string out = "N'";
  for (char ch : text) out += ch == '\'' ? std::string("''") : std::string(1, ch);
  return out + "'";
}

// A configured text fit for a comment line: no line break can end the comment.
std::string commentSafe(const std::string& text) {
  std::string out;
  for (char ch : text) out += (unsigned char)ch < 0x20 || ch == 0x7f ? ' ' : ch;
  return out;
}

}  // namespace

std::string accessScript(const Config& c) {
  // The database names are read on the server and quoted there; the login
  // travels once as a literal and otherwise through QUOTENAME.
  std::vector<std::string> lines = {
      "-- Quita de SQL Server el acceso de las copias de Arcadel: su login y su usuario",
      "-- en cada base. No cambia ningún dato de Gesden.",
      "-- Lo ejecuta un administrador de SQL Server (sysadmin) en la instancia",
      "-- " + commentSafe(c.Server) + ", en SQL Server Management Studio o con:",
      "--   sqlcmd -E -S " + commentSafe(c.Server) + " -i " + accessScriptName,
      "SET NOCOUNT ON;",
      "DECLARE @login sysname = " + nLiteral(c.Login) + ";",
      "DECLARE @base sysname, @sql nvarchar(max);",
      "DECLARE bases CURSOR LOCAL FAST_FORWARD FOR",
      "  SELECT name FROM sys.databases WHERE state_desc = N'ONLINE';",
      "OPEN bases;",
      "FETCH NEXT FROM bases INTO @base;",
      "WHILE @@FETCH_STATUS = 0",
      "BEGIN",
      "  SET @sql = N'USE ' + QUOTENAME(@base) + N'; IF EXISTS (SELECT 1 FROM sys.database_principals '",
      "    + N'WHERE name = @login) DROP USER ' + QUOTENAME(@login) + N';';",
      "  EXEC sys.sp_executesql @sql, N'@login sysname', @login = @login;",
      "  FETCH NEXT FROM bases INTO @base;",
      "END;",
      "CLOSE bases;",
      "DEALLOCATE bases;",
      "-- Solo un login SQL que no es administrador: nunca uno de Windows.",
      "IF EXISTS (SELECT 1 FROM sys.server_principals WHERE name = @login AND type = 'S'",
      "           AND IS_SRVROLEMEMBER('sysadmin', name) = 0)",
      "  DROP LOGIN " + bracketed(c.Login) + ";",
  };
  // With its byte order mark, Management Studio and sqlcmd read it as UTF-8.
  std::string text = "\xEF\xBB\xBF";
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

std::string cannotEnterResult(const Config& c, const std::string& code) {
  std::string path = accessScriptPath();
  std::string start = "ERROR: no se pudo entrar con el usuario de Windows actual (" + code + "); ";
  std::string user;
  Err e = currentUserSid(user);
  // Only in the state directory as setup made it, and created anew: what a
  // technician runs as administrator of SQL Server no one else may change.
  if (!e) e = checkStateDirectory();
  if (!e) e = writeFileWithAccess(path, accessScript(c), stateFileAccess(user));
  if (e) return start + "tampoco se pudo escribir el script que quita el acceso: " + e.text();
  return start + "tu técnico puede quitar el acceso con el script " + path;
}

step dropScratchStep(const Context& ctx, DB& db, const std::string& staging) {
  const char* what = "Base de prueba de restauración";
  bool existed = false;
  if (Err e = dropScratch(ctx, db, staging, &existed)) return failedStep(what, "ERROR: " + e.text());
  return {what, existed ? "borrada" : "no existía"};
}

std::vector<std::string> installedCopies() {
  std::vector<std::string> copies{programCopyPath(), silentProgramPath()};
  for (const std::string& p : earlierProgramCopies()) copies.push_back(p);
  return copies;
}

ProgramRemoval planProgramRemoval(const std::string& exe, const std::vector<std::string>& installed,
                                  const std::vector<std::string>& folders) {
  ProgramRemoval plan;
  plan.folders = folders;
  for (const std::string& copy : installed) {
    // Windows file names compare without regard to letter case.
    if (samePath(copy, exe)) {
      plan.runningInstalled = true;
      plan.later.push_back(copy);
    } else {
      plan.now.push_back(copy);
    }
  }
  return plan;
}

DetachedStart selfDeleteProcess(const std::vector<std::string>& targets, const std::vector<std::string>& dirs) {
  // The paths travel only as variables of the child's own environment; the
  // command text names the variables.
  DetachedStart d;
  std::vector<std::string> vars, dirVars;
  for (size_t i = 0; i < targets.size(); i++) {
    vars.push_back(format("ARCADEL_BORRAR_%d", i + 1));
    d.env.push_back(vars.back() + "=" + targets[i]);
  }
  for (size_t i = 0; i < dirs.size(); i++) {
    dirVars.push_back(format("ARCADEL_CARPETA_%d", i + 1));
    d.env.push_back(dirVars.back() + "=" + dirs[i]);
  }
  selfDeleteCommand(vars, dirVars, d);
  d.creationFlags = selfDeleteFlags;
  // Not a folder it is to remove, nor one where anyone else could put a
  // program of a name it runs.
  (void)systemFolder(d.workDir);
  return d;
}

const char* const noCurrentDirectorySearch = "NoDefaultCurrentDirectoryInExePath=1";

std::string windowsSelfDeleteCommandLine(const std::vector<std::string>& targetVars,
                                         const std::vector<std::string>& dirVars, const std::string& pingVar) {
  // del, if and rmdir are cmd's own commands; ping goes by its full path. A
  // file still read by an antivirus after the first wait gets a second wait
  // and a second try.
  std::string ping = "\"%" + pingVar + "%\" 127.0.0.1";
  std::string text = ping + " -n 4 > nul";
  for (const std::string& v : targetVars) text += " & del /f /q \"%" + v + "%\" 2> nul";
  for (const std::string& v : targetVars)
    text += " & (if exist \"%" + v + "%\" (" + ping + " -n 6 > nul & del /f /q \"%" + v + "%\" 2> nul))";
  for (const std::string& v : dirVars) text += " & rmdir \"%" + v + "%\" 2> nul";
  return "cmd.exe /d /v:off /s /c \"" + text + "\"";
}

step scheduleSelfDelete(const std::vector<std::string>& targets, const std::vector<std::string>& dirs) {
  if (Err e = startDetached(selfDeleteProcess(targets, dirs))) return failedStep(programWhat, "ERROR: " + e.text());
  return {programWhat, programDeleted};
}

namespace {

// The step of something that is removed: "borrada", "no existía" or the error.
step removalStep(const char* what, const Err& e, bool existed) {
  if (e) return failedStep(what, "ERROR: " + e.text());
  return {what, existed ? "borrada" : "no existía"};
}

// What one uninstall works with, step by step.
struct UninstallRun {
  UninstallRun(const UninstallOptions& o, LineReader& i, const Writer& w) : opts(o), in(i), out(w) {}
  const UninstallOptions& opts;
  LineReader& in;
  const Writer& out;
  const std::string dir = stateDir();
  bool configRead = false;
  Config work;             // the configuration, with defaults where it says nothing
  bool stateDirOk = true;  // the state directory is as setup made it: nothing in it is touched otherwise
  bool stagingOk = true;   // the same for the configured staging folder
  RunLock installer;       // one installer, setup or uninstall at a time
  RunLock lock;
  bool busy = false;
  std::string exe;
  ProgramRemoval program;
  bool deleteLater = false;
  bool copiesDeleted = false;
  size_t copiesRemoved = 0;
  std::vector<step> steps;

  bool failed() const {
    return std::any_of(steps.begin(), steps.end(), [](const step& s) { return s.failed; });
  }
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

// An elevated uninstall deletes only where setup put the program's files: a
// state directory reached through a link, or one others may write in, is left
// alone (a failed step: what it holds waits for a run that can remove it), and
// so is a staging folder that the configuration names elsewhere.
void checkFolders(UninstallRun& r) {
  if (Err e = checkStateDirectory()) {
    r.stateDirOk = false;
    r.steps.push_back(failedStep("Carpeta de Arcadel " + r.dir, "ERROR: " + e.text()));
    return;
  }
  if (Err e = checkStaging(r.work.Staging, r.work.ServiceAccount)) {
    r.stagingOk = false;
    r.steps.push_back({"Carpeta temporal " + r.work.Staging, "no se toca: " + e.text()});
  }
}

// Another installer, setup or uninstall running now would write what this one
// removes: this one stops before it changes anything.
bool takeInstallerLock(UninstallRun& r) {
  if (!r.stateDirOk) return true;
  bool busy = false;
  // A lock that cannot be made is no sign of another one: uninstall goes on.
  (void)takeInstallerLock(r.installer, busy);
  if (busy) {
    r.out("Arcadel: desinstalación\n" +
          reportParagraph("ERROR: ya hay un instalador, una configuración o una desinstalación de Arcadel en marcha en "
                          "este ordenador. Espera a que termine: esta no cambia nada."));
    return false;
  }
  return true;
}

// Deleting the archives leaves nothing to recover Gesden from: at a console
// it waits for the typed word, as a recovery does.
bool confirmDeletingCopies(UninstallRun& r) {
  if (!r.opts.deleteCopies || !r.opts.askBeforeDeleting || !r.configRead || r.work.Dest.empty()) return true;
  ProgramArchives found;
  if (listProgramArchives(r.work.Dest, found) || found.total() == 0) return true;
  r.out(
      reportParagraph(format("Se van a borrar también las copias de Gesden de %s: %s en total (%s). Sin ellas "
                             "Gesden ya no se puede recuperar, y si la carpeta se sincroniza con Google Drive, allí "
                             "también se borran.",
                             r.work.Dest, found.total(), copiesCount(found))));
  r.in.dropTypedAhead();
  r.out(format("\nPara borrarlas, escribe %s y pulsa Intro (otra cosa cancela): ", deleteCopiesWord));
  std::string line;
  bool ended = bool(r.in.readLine(line));
  std::string typed = trimSpace(line);
  if (!ended && typed == deleteCopiesWord) {
    r.out("\n");  // the report starts apart from the question
    return true;
  }
  std::string cancelled = "Cancelado: no se ha desinstalado nada.";
  // The word in other letters is no answer, and whoever typed it meant to go on.
  if (!ended && equalFold(typed, deleteCopiesWord))
    cancelled += format(" Hay que escribir %s en mayúsculas; vuelve a empezar.", deleteCopiesWord);
  r.out("\n" + reportParagraph(cancelled));
  return false;
}

// A backup or a restore test running now would write its files again after
// they are removed, and uses the scratch database: say so and leave that alone.
void takeRunLock(UninstallRun& r) {
  if (!r.stateDirOk) return;
  // A lock that cannot be made is no sign of a run: the files go in any case.
  (void)acquireRunLock(runLockPath(), r.lock, r.busy);
  if (r.busy)
    r.steps.push_back(failedStep("Copia o prueba de restauración en marcha",
                                 "ERROR: vuelve a desinstalar cuando termine (lo que deje se borra entonces)"));
}

void removeNightlyTask(UninstallRun& r) {
  bool existed = false;
  Err e = removeTask(existed);
  r.steps.push_back(removalStep("Tarea de cada noche", e, existed));
}

// The login's result. When the server could not be entered, the script that
// does it by hand; "no comprobado" only for a computer without configuration
// where no server answered at the default name.
LoginRemoval removeLogin(UninstallRun& r, DB& db) {
  LoginRemoval login = dropBackupLogin(withTimeout(background(), databaseSeconds), r.work, db);
  if (!login.unreachable) {
    // A script from an earlier run is of no use any more.
    if (!login.failed && r.stateDirOk) (void)removeFile(accessScriptPath());
    return login;
  }
  if (loginUnchecked(r.configRead, !r.opts.server.empty(), login.code))
    return {"no comprobado (no queda configuración; usa --servidor para comprobarlo)", false, true, login.code};
  login.result = cannotEnterResult(r.work, login.code);
  return login;
}

// The backup login, then a scratch database that an interrupted restore test
// left behind (it holds patient data), on the same connection.
void removeServerAccess(UninstallRun& r) {
  if (r.opts.keepLogin) {
    r.steps.push_back({loginWhat, "se mantiene (--mantener-login)"});
    return;
  }
  // Looking for a server that does not answer takes a while.
  r.out("Buscando SQL Server…\n");
  DB db;
  LoginRemoval login = removeLogin(r, db);
  r.steps.push_back({loginWhat, login.result, login.failed});
  if (r.busy || login.unreachable) return;
  Context ctx = withTimeout(background(), databaseSeconds);
  // The login step connects only for a login of the program's own.
  if (!db.isOpen() && openDB(ctx, r.work.Server, "", "", "master", db)) db.close();
  if (db.isOpen()) r.steps.push_back(dropScratchStep(ctx, db, r.work.Staging));
}

// The state files, the staging folder and the run lock. After a failed step
// the state files stay for the next run; the configuration goes last, only
// when everything else has gone.
void removeLocalFiles(UninstallRun& r) {
  if (!r.stateDirOk) return;
  if (!r.busy && r.stagingOk) emptyStaging(r.work.Staging);
  releaseRunLock(r.lock);
  releaseRunLock(r.installer);
  if (r.failed()) {
    r.steps.push_back({filesWhat, filesKeptForAgain});
    return;
  }
  std::vector<std::string> others;
  for (const std::string& name : stateFileNames())
    if (name != configFileName) others.push_back(name);
  others.push_back(runLockFileName);
  others.push_back(installerLockFileName);
  if (!removeFiles(r.dir, others, r.steps) || !removeFiles(r.dir, {configFileName}, r.steps)) return;
  r.steps.push_back({filesWhat, "borrados"});
}

// The entry in Settings goes only once everything before has gone: it is the
// clinic's way to run uninstall again.
void removeEntry(UninstallRun& r) {
  if (r.failed()) {
    r.steps.push_back({entryWhat, keptForAgain});
    return;
  }
  bool existed = false;
  Err e = unregisterUninstall(existed);
  r.steps.push_back(removalStep(entryWhat, e, existed));
}

// The archives, only where the configuration says they are.
void handleCopies(UninstallRun& r) {
  if (!r.configRead || r.work.Dest.empty()) return;
  bool failedBefore = r.failed();
  r.steps.push_back(copiesStep(r.work.Dest, r.opts.deleteCopies, failedBefore, r.copiesRemoved));
  r.copiesDeleted = r.opts.deleteCopies && !failedBefore;
}

// The installed program, whichever copy runs this: the copies that are not
// running go now, the running one (when it is installed) once the window
// closes, so that the wait is counted from the program's end; then the
// program folder and the state directory, when empty. A copy that is not an
// installed one stays. After a failed step everything stays, to run again.
void removeProgram(UninstallRun& r) {
  Err exeErr = executablePath(r.exe);
  if (r.opts.keepProgram) {
    r.steps.push_back({r.exe, "se mantiene (--mantener-programa)"});
    return;
  }
  if (r.failed()) {
    r.steps.push_back({programWhat, keptForAgain});
    return;
  }
  if (exeErr) {
    r.steps.push_back(failedStep(programWhat, "ERROR: " + exeErr.text()));
    return;
  }
  r.program = planProgramRemoval(r.exe, installedCopies(), {programDir(), r.dir});
  bool existed = r.program.runningInstalled;
  for (const std::string& copy : r.program.now) {
    Err e = removeFile(copy);
    if (!e) existed = true;
    // Held by another process (an antivirus reading it): it goes with the running copy, after a wait.
    if (e && !isNotExist(e)) r.program.later.push_back(copy);
  }
  std::string other = r.program.runningInstalled ? "" : " (el programa que has abierto no se borra)";
  if (r.program.later.empty()) {
    for (const std::string& folder : r.program.folders) (void)removeDir(folder);  // only when empty
    r.steps.push_back({programWhat, (existed ? "borrado" : "no existía") + other});
  } else if (r.opts.pause) {
    r.steps.push_back({programWhat, programDeleted + other});
    r.deleteLater = true;
  } else {
    step s = scheduleSelfDelete(r.program.later, r.program.folders);
    if (!s.failed) s.result += other;
    r.steps.push_back(s);
  }
}

std::string reportText(const UninstallRun& r, bool failed) {
  std::string report = "Arcadel: desinstalación\n";
  for (const step& s : r.steps) report += reportLine(s);
  if (failed) report += reportParagraph("Terminó con errores (arriba). Se puede volver a ejecutar sin riesgo.");
  else if (r.copiesDeleted && r.copiesRemoved == 0)
    report += reportParagraph("Listo. Gesden no se ha tocado. En la carpeta de las copias no había ninguna copia.");
  else if (r.copiesDeleted)
    report += reportParagraph(format(
        "Listo. Gesden no se ha tocado. %s de su carpeta (--borrar-copias); si la carpeta se sincronizaba con Google "
        "Drive, allí también se borran y quedan un tiempo en su papelera.",
        r.copiesRemoved == 1 ? std::string("Se ha borrado la única copia")
                             : format("Se han borrado las %d copias", r.copiesRemoved)));
  else
    report += reportParagraph(
        "Listo. Gesden no se ha tocado. Las copias que ya había siguen en su carpeta (y en Google Drive, si la "
        "sincronizabas): guarda la contraseña de las copias, la necesitarás para abrirlas.");
  return report;
}

// The pause, then the deletion that waited for it.
void finish(UninstallRun& r, UninstallResult& res) {
  if (r.opts.pause) {
    pauseBeforeClosing(r.out);
  }
  if (!r.deleteLater) return;
  step deletion = scheduleSelfDelete(r.program.later, r.program.folders);
  if (!deletion.failed) return;
  r.out(reportLine(deletion));
  res.steps.push_back(deletion);
  res.failed = true;
}

// Without administrator rights: the same command again through the elevation
// prompt, this process changing nothing.
int relaunchUninstall(const Args& args, const UninstallOptions& o, const Writer& out) {
  out(
      reportParagraph("Para quitar el acceso de las copias a SQL Server, Windows te va a pedir permiso de "
                      "administrador. Pulsa «Sí»: la desinstalación sigue en una ventana nueva."));
  std::string sid;
  // Without its own SID the restart cannot be checked, but it can still uninstall.
  (void)currentUserSid(sid);
  Err e = relaunchElevated(uninstallRelaunchArgs(sid, args));
  if (!e) return 0;
  if (isError(e, errUACDeclined))
    out(reportParagraph("No se ha desinstalado nada. Vuelve a desinstalar y pulsa «Sí» cuando Windows pregunte."));
  else
    out(reportParagraph("No se pudo pedir el permiso de administrador: " + e.text() + ". No se ha desinstalado nada."));
  if (o.pause) {
    pauseBeforeClosing(out);
  }
  return 1;
}

// Elevated by another Windows user: that user's settings hold no entry of
// Arcadel and its task is not theirs, so nothing is changed.
int anotherWindowsUser(const UninstallOptions& o, const std::string& own, const Writer& out) {
  out("Arcadel: desinstalación\n");
  out(
      reportParagraph("Windows ha dado el permiso de administrador a otro usuario de Windows, no al que abrió la "
                      "desinstalación. No se ha desinstalado nada."));
  out(reportParagraph(std::string(receptionUserRule) + " Pide ayuda a tu técnico."));
  out(reportParagraph("Usuario que abrió la desinstalación: " + o.callerSid +
                      "; usuario con el permiso: " + (own.empty() ? std::string("desconocido") : own) + "."));
  if (o.pause) {
    pauseBeforeClosing(out);
  }
  return 1;
}

}  // namespace

UninstallResult runUninstall(const UninstallOptions& opts, LineReader& in, const Writer& out) {
  UninstallRun r(opts, in, out);
  UninstallResult res;
  readConfiguration(r);
  checkFolders(r);
  if (!takeInstallerLock(r)) {
    res.failed = true;
    res.exitCode = 1;
    return res;
  }
  if (!confirmDeletingCopies(r)) {
    res.exitCode = 2;
    return res;
  }
  takeRunLock(r);
  removeNightlyTask(r);
  removeServerAccess(r);
  removeLocalFiles(r);
  removeEntry(r);
  handleCopies(r);
  removeProgram(r);
  res.failed = r.failed();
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
  fs.addString("usuario-windows", &o.callerSid, "",
               "SID del usuario de Windows que empezó la desinstalación (lo añade la propia desinstalación al pedir "
               "permiso)");
  if (int code = fs.parse(args); code >= 0) return code;
  if (uninstallNeedsElevation(o, isElevated())) return relaunchUninstall(args, o, uiOut);
  if (std::string own; !sameWindowsUser(o.callerSid, own)) return anotherWindowsUser(o, own, uiOut);
  o.askBeforeDeleting = stdinIsConsole();
  LineReader in;
  UninstallResult done = runUninstall(o, in, uiOut);
  // A run that stopped before its report still leaves the window open to be read.
  if (done.exitCode != 0 && done.steps.empty() && o.pause) pauseBeforeClosing(uiOut);
  return done.exitCode;
}

}  // namespace arcadel
