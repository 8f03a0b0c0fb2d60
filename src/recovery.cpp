#include "recovery.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <set>

#include "aeszip.h"
#include "archive_check.h"
#include "archive_names.h"
#include "archive_writer.h"
#include "backup_login.h"
#include "clock.h"
#include "commands.h"
#include "fs.h"
#include "interrupt.h"
#include "layout.h"
#include "options.h"
#include "osenv.h"
#include "recheck.h"
#include "password.h"
#include "paths.h"
#include "recovery_record.h"
#include "runlock.h"
#include "runlog.h"
#include "screen.h"
#include "secret.h"
#include "server_version.h"
#include "state.h"
#include "text.h"
#include "trust.h"
#include "windrive.h"

namespace arcadel {

bool manifestTime(const std::string& text, LocalTime& t) {
  static const std::regex line("(?:^|\n)Fecha: ([0-9]{2})/([0-9]{2})/([0-9]{4}) ([0-9]{2}):([0-9]{2})\r?\n");
  std::smatch m;
  if (!std::regex_search(text, m, line)) return false;
  auto n = [&m](int i) { return std::stoi(m[i].str()); };
  return makeLocalTime(n(3), n(2), n(1), n(4), n(5), 0, t);
}

namespace {

// Paths as SQL Server gives them: Windows paths, unless the server's own use "/".
std::string serverDir(const std::string& path) {
  return contains(path, "\\") || !contains(path, "/") ? winpath::dir(path) : posixpath::dir(path);
}
std::string serverJoin(const std::string& dir, const std::string& name) {
  return contains(dir, "\\") || !contains(dir, "/") ? winpath::join(dir, name) : posixpath::join(dir, name);
}

// "GELITE.mdf", "GELITE_1.ndf", "GELITE_log.ldf", "GELITE_log_3.ldf".
std::string newFileName(const std::string& database, bool log, bool first, size_t i) {
  if (log) return first ? database + "_log.ldf" : format("%s_log_%d.ldf", database, i);
  return first ? database + ".mdf" : format("%s_%d.ndf", database, i);
}

}  // namespace

std::vector<FilePlace> placeFiles(const std::string& database, const std::vector<file>& backup,
                                  const std::vector<LiveFile>& live, const std::string& dataDir,
                                  const std::string& logDir) {
  std::vector<FilePlace> places(backup.size());
  std::vector<bool> taken(live.size(), false), placed(backup.size(), false);
  // The live file of the same logical name first, then the live files of the same kind in order.
  for (int pass = 0; pass < 2; pass++) {
    for (size_t i = 0; i < backup.size(); i++) {
      bool log = backup[i].typ == "L";
      for (size_t j = 0; j < live.size() && !placed[i]; j++) {
        if (taken[j] || live[j].log != log || (pass == 0 && !equalFold(live[j].logical, backup[i].logical))) continue;
        places[i] = {backup[i].logical, live[j].physical};
        taken[j] = placed[i] = true;
      }
    }
  }
  for (size_t i = 0; i < backup.size(); i++) {
    if (placed[i]) continue;
    bool log = backup[i].typ == "L";
    std::string dir = log ? logDir : dataDir;
    for (const LiveFile& l : live)
      if (l.log == log) dir = serverDir(l.physical);
    // Only the first file of its kind takes the plain name.
    bool first = true;
    for (size_t j = 0; j < i; j++) first = first && (backup[j].typ == "L") != log;
    places[i] = {backup[i].logical, dir.empty() ? "" : serverJoin(dir, newFileName(database, log, first, i))};
  }
  return places;
}

std::string recoverStatement(size_t files, bool replace) {
  std::string sql =
      std::string("RESTORE DATABASE @p1 FROM DISK = @p2 WITH ") + (replace ? "REPLACE, " : "") + "RECOVERY, CHECKSUM";
  for (size_t i = 0; i < files; i++) sql += format(", MOVE @p%d TO @p%d", 3 + 2 * i, 4 + 2 * i);
  return sql;
}

bool refusedBeforeStart(const std::vector<int>& serverNumbers) {
  // 3119: problems found while planning (a file in the way, no folder, a
  // logical name not in the backup ...); 3101, 3102: no exclusive access;
  // 3110: no right; 3154, 3159: not over that database without REPLACE;
  // 3187: CHECKSUM of a backup without; 3201: the backup cannot be opened.
  static const int beforeStart[] = {3101, 3102, 3110, 3119, 3154, 3159, 3187, 3201};
  for (int n : serverNumbers)
    if (std::find(std::begin(beforeStart), std::end(beforeStart), n) != std::end(beforeStart)) return true;
  return false;
}

bool systemDatabase(const std::string& name) {
  for (const char* s : {"master", "model", "msdb", "tempdb", scratchDatabase})
    if (equalFold(name, s)) return true;
  return false;
}

namespace {

// What became of one database of the archive.
enum class Outcome {
  Unchanged,  // its RESTORE never ran, or SQL Server refused it before it started
  PartWay,    // its RESTORE started and did not end: SQL Server left it as it was then
  Restored,
};

// One database of the archive to recover.
struct Target {
  std::string name;
  size_t entry = 0;  // in the archive's entries
  bool exists = false;
  std::vector<LiveFile> live;
  std::vector<std::string> sessions;  // "host (program)"
  std::string savedBak;               // what is there now, backed up into the staging folder
  std::string savedAt;                // when that backup ended
  std::string plain;                  // the archive's backup, decrypted into the staging folder
  std::string plainSha256;            // of what was decrypted
  std::vector<FilePlace> places;      // where its files go
  // From its safety BACKUP to the end of its RESTORE the database's one user
  // is this connection of the recovery's own, inside it (single-user mode).
  DB hold;
  bool held = false;
  bool midRestore = false;  // left mid-restore by an earlier recovery: nothing to save, nobody inside
  Outcome outcome = Outcome::Unchanged;
};

// What one recovery works with, step by step.
struct RecoveryRun {
  RecoveryRun(const RecoveryOptions& o, LineReader& i, const Writer& w) : opts(o), in(i), out(w) {}
  const RecoveryOptions& opts;
  LineReader& in;
  const Writer& out;
  bool configured = false;
  Config cfg;
  std::string server, staging, safetyDir, archive, password, dataDir, logDir;
  ServerVersion version = modernServer();  // which statements the server knows
  // The safety archive's password: the clinic's copy password of now, which
  // an old archive may not have.
  std::string safetyPassword;
  int64_t archiveBytes = 0;
  LocalTime archiveTime, t0 = now();
  RunLock lock;
  Context ctx = background();
  DB db;
  ZipReader zr;
  ArchiveList list;
  std::vector<Target> targets;
  bool confirmed = false;
  bool backupLoginExists = false;  // this computer's backup login, on the server
  std::string safetyArchive;
  int exitCode = 1;

  bool stop(int code) {
    exitCode = code;
    return false;
  }
};

bool readConfiguration(RecoveryRun& r) {
  Err e = loadConfig(r.cfg);
  r.configured = !e;
  if (e && pathExists(configPath()))
    fprint(r.out, "AVISO: no se puede leer la configuración de Arcadel (%v): se sigue como en un ordenador nuevo.\n",
           e);
  if (!r.configured && r.opts.archive.empty()) {
    r.out(
        "ERROR: este ordenador no tiene Arcadel configurado: indica qué copia\nrecuperar, por ejemplo:\n"
        "  arcadel recuperar --archivo=E:\\arcadel-20261215-0030.zip\n");
    return r.stop(2);
  }
  r.server = !r.opts.server.empty()                  ? r.opts.server
             : r.configured && !r.cfg.Server.empty() ? r.cfg.Server
                                                     : defaultServer;
  r.staging = r.configured && !r.cfg.Staging.empty() ? r.cfg.Staging : defaultStaging();
  r.safetyDir = r.configured && !r.cfg.Dest.empty() ? r.cfg.Dest : defaultDestination();
  return true;
}

// On a new computer the state directory is made as setup makes it: the run
// lock, the log and the staging folder live there.
bool prepareStateDirectory(RecoveryRun& r) {
  if (!r.configured) {
    std::vector<std::string> notes;
    Err e = trustStateDirectory(notes);
    for (const std::string& n : notes) printItems(r.out, "AVISO:", n);
    if (e) {
      printItems(r.out, "ERROR:", e);
      return r.stop(1);
    }
  } else if (Err e = checkStateDirectory()) {
    // Elevated, it writes only in the state directory as setup made it.
    printItems(r.out, "ERROR:", e, "No se ha cambiado nada.");
    return r.stop(1);
  }
  // The console has the dialogue; the log gets its own lines.
  (void)openLog();
  return true;
}

// A nightly run would back up a database half restored; a restore test would
// read the staging folder.
bool takeRunLock(RecoveryRun& r) {
  bool busy = false;
  Err lockErr = acquireRunLock(runLockPath(), r.lock, busy);
  if (busy) {
    r.out(
        "ERROR: ya hay una copia, una prueba o una recuperación en marcha en este\nordenador; vuelve a probar "
        "cuando termine.\n");
    return r.stop(1);
  }
  if (lockErr) fprint(r.out, "AVISO: no se pudo proteger la recuperación contra una copia simultánea: %v\n", lockErr);
  else
    // Only what a nightly run that meets the lock tells: the recovery goes on without it.
    (void)markRunLockHolder(r.lock, lockHeldByRecovery);
  return true;
}

bool chooseArchive(RecoveryRun& r) {
  r.archive = r.opts.archive;
  if (r.archive.empty()) {
    std::vector<copyFile> copies = copiesUpToNow(r.cfg.Dest, "no se usa", "no se usan", r.out);
    if (copies.empty()) {
      printItems(r.out, "ERROR: no hay copias en", r.cfg.Dest);
      return r.stop(1);
    }
    r.archive = joinPath(r.cfg.Dest, copies[0].Name);
  }
  FileInfo info;
  Err e = statPath(r.archive, info);
  if (!e && !info.isRegular) e = newError("no es un archivo");
  if (e) {
    fprint(r.out, "ERROR: no se encuentra la copia %s: %v\n", r.archive, e);
    return r.stop(2);
  }
  r.archiveBytes = info.size;
  if (!archiveNameTime(baseName(r.archive), r.archiveTime)) r.archiveTime = localTimeAt(info.mtime);
  logf("recuperación: copia %s", r.archive);
  return true;
}

bool connectToServer(RecoveryRun& r) {
  fprint(r.out, "Conectando con SQL Server (%s)...\n", r.server);
  if (!connectAsAdministrator(r.ctx, r.server, "la recuperación", r.db, r.out)) return r.stop(1);
  if (Err e = serverVersion(r.ctx, r.db, r.version)) {
    logf("  no se pudo saber la versión de SQL Server (se sigue como si fuera reciente): %v", e);
    r.version = modernServer();
  }
  return true;
}

// Whether password opens the archive: the first entry's password check is
// enough here; the whole archive is read later.
bool passwordOpens(RecoveryRun& r, const std::string& password) {
  if (r.zr.entries.empty()) return true;
  Err enough = newError("contraseña comprobada");
  int64_t count = 0;
  Err e = ExtractEncrypted(
      r.zr, r.zr.entries[0], password, [&enough](const char*, size_t) { return enough; }, count);
  return !isError(e, ErrBadPassword);
}

// The password typed at the console; a few tries.
bool askPassword(RecoveryRun& r) {
  for (int tries = 0; tries < 3; tries++) {
    std::string typed;
    Err e = readPassword("Contraseña de las copias: ", typed);
    if (typed.empty() || (e && !isError(e, errEOF))) {
      r.out("No se ha escrito ninguna contraseña. No se ha cambiado nada.\n");
      return r.stop(2);
    }
    if (passwordOpens(r, typed)) {
      r.password = typed;
      return true;
    }
    r.out("Esa contraseña no abre esta copia.\n");
    if (isError(e, errEOF)) break;
  }
  r.out("ERROR: la contraseña no abre la copia. No se ha cambiado nada.\n");
  return r.stop(1);
}

// The sealed password of this computer, else COPIA_CONTRASENA, else typed.
bool findPassword(RecoveryRun& r) {
  if (Err e = openZip(r.archive, r.zr)) {
    printItems(r.out, "ERROR: la copia no se puede abrir:", e, "No se ha cambiado nada.");
    return r.stop(1);
  }
  std::string sealed;
  if (r.configured && !unseal(r.cfg.ZipPassword, sealed) && !sealed.empty()) {
    r.safetyPassword = sealed;
    if (passwordOpens(r, sealed)) {
      r.password = sealed;
      return true;
    }
    r.out("La contraseña guardada no abre esta copia (¿es de antes de cambiarla?).\n");
  }
  std::string given;
  if (lookupEnv("COPIA_CONTRASENA", given)) {
    if (passwordOpens(r, given)) {
      r.password = given;
      return true;
    }
    r.out("ERROR: la contraseña de COPIA_CONTRASENA no abre esta copia.\nNo se ha cambiado nada.\n");
    return r.stop(1);
  }
  return askPassword(r);
}

// The date that the archive's own list of contents (or, in an archive of an
// earlier version, its LEEME.txt) states, authenticated with the rest, wins
// over its name, which anybody may have changed.
void readArchiveDate(RecoveryRun& r) {
  if (r.list.present) {
    (void)parseStatusTime(r.list.manifest.created, r.archiveTime);
    return;
  }
  for (const ZipEntry& e : r.zr.entries) {
    if (e.name != "LEEME.txt" || e.uncompressedSize > 65536) continue;
    std::string text;
    int64_t count = 0;
    Sink keep = [&text](const char* p, size_t n) {
      text.append(p, n);
      return Err{};
    };
    if (!ExtractEncrypted(r.zr, e, r.password, keep, count)) (void)manifestTime(text, r.archiveTime);
  }
}

// The list of contents held against the archive's entries before any name
// of it is used, and the date it states.
bool readList(RecoveryRun& r) {
  if (r.safetyPassword.empty()) r.safetyPassword = r.password;
  if (!readArchiveList(r.zr, r.password, r.list, r.out)) return r.stop(1);
  readArchiveDate(r);
  return true;
}

bool wanted(const RecoveryRun& r, const std::string& name) {
  if (r.opts.databases.empty()) return true;
  for (const std::string& d : r.opts.databases)
    if (equalFold(d, name)) return true;
  return false;
}

// The database backups of the archive, those asked for; names come from the
// archive and are used only when they are plain database names.
bool chooseDatabases(RecoveryRun& r) {
  for (size_t i = 0; i < r.zr.entries.size(); i++) {
    const std::string& entry = r.zr.entries[i].name;
    if (!topLevelBackup(entry)) continue;
    std::string name = databaseOf(entry);
    if (!validIdent(name) || systemDatabase(name)) {
      fprint(r.out, "  %s: no es una base de Gesden que se pueda recuperar; se deja\n", shownText(entry));
      continue;
    }
    if (!wanted(r, name)) continue;
    for (const Target& t : r.targets)
      if (equalFold(t.name, name)) {
        fprint(r.out, "ERROR: la copia tiene dos copias de la base %s; no se sabe cuál usar.\n", name);
        return r.stop(1);
      }
    Target t;
    t.name = name;
    t.entry = i;
    r.targets.push_back(std::move(t));
  }
  for (const std::string& d : r.opts.databases) {
    bool found = false;
    for (const Target& t : r.targets) found = found || equalFold(t.name, d);
    if (!found) {
      fprint(r.out, "ERROR: la copia no tiene la base %s.\n", d);
      return r.stop(2);
    }
  }
  if (r.targets.empty()) {
    r.out("ERROR: la copia no tiene ninguna base de datos que recuperar.\n");
    return r.stop(1);
  }
  return true;
}

// The live files of an existing database, by logical name and kind.
Err readLiveFiles(RecoveryRun& r, Target& t) {
  ResultSet rs;
  if (Err e = querySQL(r.ctx, r.db,
                       "SELECT name, type, physical_name FROM sys.master_files WHERE database_id = DB_ID(@p1) "
                       "ORDER BY file_id",
                       {sqlText(t.name)}, rs))
    return e;
  for (const auto& row : rs.rows) {
    LiveFile f;
    int64_t type = 0;
    if (row.size() < 3) continue;
    if (Err e = scanText(row[0], f.logical)) return e;
    if (Err e = scanInt(row[1], type)) return e;
    if (Err e = scanText(row[2], f.physical)) return e;
    f.log = type == 1;
    t.live.push_back(f);
  }
  return {};
}

// Other sessions that use an existing database (Gesden open on some computer),
// as the connection db sees them (its own is not one).
Err readSessions(RecoveryRun& r, DB& db, Target& t) {
  t.sessions.clear();
  ResultSet rs;
  // sys.dm_exec_sessions says which database a session uses only since SQL
  // Server 2012; sys.sysprocesses does on every version (user sessions: spid > 50).
  const char* sql = hasSessionDatabaseId(r.version)
                        ? "SELECT session_id, host_name, program_name FROM sys.dm_exec_sessions WHERE database_id = "
                          "DB_ID(@p1) AND session_id <> @@SPID AND is_user_process = 1"
                        : "SELECT spid, hostname, program_name FROM sys.sysprocesses WHERE dbid = DB_ID(@p1) AND "
                          "spid <> @@SPID AND spid > 50";
  if (Err e = querySQL(r.ctx, db, sql, {sqlText(t.name)}, rs)) return e;
  for (const auto& row : rs.rows) {
    std::string host = row.size() > 1 && !row[1].null ? trimSpace(row[1].text) : "";
    std::string program = row.size() > 2 && !row[2].null ? trimSpace(row[2].text) : "";
    // Any program that connects names itself and its computer.
    t.sessions.push_back(format("%s (%s)", host.empty() ? "ordenador desconocido" : shownText(host),
                                program.empty() ? "programa desconocido" : shownText(program)));
  }
  return {};
}

// Where the instance puts new databases. Servers before 2012 do not say:
// then beside master's own files.
void readDefaultFolders(RecoveryRun& r) {
  ResultSet rs;
  if (!querySQL(r.ctx, r.db,
                "SELECT CAST(SERVERPROPERTY('InstanceDefaultDataPath') AS nvarchar(4000)), "
                "CAST(SERVERPROPERTY('InstanceDefaultLogPath') AS nvarchar(4000))",
                {}, rs) &&
      !rs.rows.empty() && rs.rows[0].size() >= 2) {
    if (!rs.rows[0][0].null) r.dataDir = trimSpace(rs.rows[0][0].text);
    if (!rs.rows[0][1].null) r.logDir = trimSpace(rs.rows[0][1].text);
  }
  if (!r.dataDir.empty() && !r.logDir.empty()) return;
  if (querySQL(r.ctx, r.db, "SELECT physical_name FROM sys.master_files WHERE database_id = DB_ID(@p1)",
               {sqlText("master")}, rs))
    return;
  for (const auto& row : rs.rows) {
    std::string path;
    if (row.empty() || scanText(row[0], path)) continue;
    std::string& dir = endsWith(toLower(path), ".ldf") ? r.logDir : r.dataDir;
    if (dir.empty()) dir = serverDir(path);
  }
}

bool backupLoginOnServer(RecoveryRun& r) {
  ResultSet rs;
  return !querySQL(r.ctx, r.db,
                   "SELECT type, IS_SRVROLEMEMBER('sysadmin', name) FROM sys.server_principals WHERE name = @p1",
                   {sqlText(r.cfg.Login)}, rs) &&
         !rs.rows.empty();
}

bool lookAtServer(RecoveryRun& r) {
  for (Target& t : r.targets) {
    int64_t n = 0;
    Err e = queryInt(r.ctx, r.db, "SELECT COUNT(*) FROM sys.databases WHERE name = @p1", {sqlText(t.name)}, n);
    t.exists = !e && n > 0;
    if (!e && t.exists) e = readLiveFiles(r, t);
    if (!e && t.exists) e = readSessions(r, r.db, t);
    if (e) {
      fprint(r.out, "ERROR: no se pudo consultar la base %s en SQL Server (%s): %v\n", t.name, errCode(e), e);
      return r.stop(1);
    }
  }
  readDefaultFolders(r);
  r.backupLoginExists = r.configured && backupLoginOnServer(r);
  return true;
}

void showPlan(RecoveryRun& r) {
  fprint(r.out, "\nCopia: %s\n  del %s, %s\n\nBases que se van a recuperar:\n", r.archive,
         formatDayMinute(r.archiveTime), mb(r.archiveBytes));
  for (const Target& t : r.targets)
    fprint(r.out, "  %-10s %9s  %s\n", t.name, mb(int64_t(r.zr.entries[t.entry].uncompressedSize)),
           t.exists ? "se sustituye (antes se guarda una copia de la actual)" : "no existe ahora: se crea");
}

bool refuseOpenSessions(RecoveryRun& r) {
  r.out(
      "ERROR: cierra Gesden en todos los ordenadores y vuelve a empezar.\nNo se ha cambiado nada. Si en algún "
      "ordenador no se puede cerrar, el técnico\npuede cerrar estas conexiones desde aquí con "
      "--cerrar-conexiones.\n");
  return r.stop(1);
}

// Gesden open on another computer would lose its work, or make the restore fail.
bool checkSessions(RecoveryRun& r) {
  bool any = false;
  for (const Target& t : r.targets) any = any || !t.sessions.empty();
  if (!any) return true;
  r.out("\nGesden está abierto con estas bases:\n");
  for (const Target& t : r.targets)
    for (const std::string& s : t.sessions) fprint(r.out, "  %s: %s\n", t.name, s);
  if (r.opts.closeConnections) {
    r.out(
        "Estas conexiones se cerrarán al empezar (--cerrar-conexiones):\nlo que no esté guardado en ellas se "
        "pierde.\n");
    return true;
  }
  return refuseOpenSessions(r);
}

// Keys pressed while the work ran never answer the question.
bool confirm(RecoveryRun& r, const std::string& question, const std::string& word) {
  r.in.dropTypedAhead();
  r.out(question);
  std::string line;
  bool ended = bool(r.in.readLine(line));
  std::string typed = trimSpace(line);
  if (!ended && typed == word) return true;
  // The word in other letters is no answer, and whoever typed it meant to go on.
  if (!ended && equalFold(typed, word))
    fprint(r.out, "\nCancelado: no se ha cambiado nada. Hay que escribir %s en mayúsculas; vuelve a empezar.\n", word);
  else r.out("\nCancelado: no se ha cambiado nada.\n");
  return r.stop(2);
}

bool confirmRecovery(RecoveryRun& r) {
  if (!confirm(r,
               format("\nLo que hay ahora en estas bases se sustituye por lo de la copia.\nPara empezar, escribe %s "
                      "y pulsa Intro (otra cosa cancela): ",
                      recoverConfirmWord),
               recoverConfirmWord))
    return false;
  r.confirmed = true;
  logf("recuperación confirmada: %s", r.archive);
  return true;
}

// SQL Server reads and writes the backups in the staging folder: on a new
// computer its service gets the right that setup would give it.
bool prepareStaging(RecoveryRun& r) {
  std::string account = r.configured ? r.cfg.ServiceAccount : serviceAccountOf(r.ctx, r.db);
  // Decrypted patient data goes only where setup puts it, through no link.
  Err e = checkStaging(r.staging, account);
  if (!e) e = remakeStaging(r.staging, account);
  if (!e && !r.configured && serviceNeedsGrant(account)) e = grantModify(r.staging, account);
  if (e) {
    printItems(r.out, "ERROR:", e, "No se ha cambiado nada.");
    return r.stop(1);
  }
  // Leftovers of an interrupted run; the run lock keeps every other run away.
  cleanStaging(r.staging);
  return true;
}

// An archive that is damaged or not what this program wrote: nothing of it is used.
bool refuseArchive(RecoveryRun& r, const Err& e) {
  if (isError(e, errNotAsWritten)) {
    fprint(r.out, "ERROR: la copia no es la que hizo Arcadel: %v\nNo se ha cambiado nada.\n", e);
    return r.stop(1);
  }
  fprint(r.out,
         "ERROR: la copia está dañada y no se puede usar: %v\nNo se ha cambiado nada. Prueba con una copia "
         "anterior:\n  arcadel recuperar --archivo=RUTA\n",
         e);
  return r.stop(1);
}

Target* targetOf(RecoveryRun& r, const ZipEntry& e) {
  for (Target& t : r.targets)
    if (&r.zr.entries[t.entry] == &e) return &t;
  return nullptr;
}

using Decrypted = std::vector<std::unique_ptr<RemoveOnExit>>;

// Reads one entry in the pass over the whole archive: a backup to recover
// into the staging folder, any other only to authenticate it. fileFault:
// the staging folder could not take the backup.
Err readInPass(RecoveryRun& r, const ZipEntry& e, EntryRead& read, Decrypted& decrypted, bool& fileFault) {
  Target* t = targetOf(r, e);
  if (!t) {
    Sink stop = [](const char*, size_t) { return interruptRequested() ? newError("interrumpido") : Err{}; };
    return readEntry(r.zr, e, r.password, read, stop);
  }
  t->plain = joinPath(r.staging, "recuperar-" + t->name + ".bak");
  decrypted.push_back(std::make_unique<RemoveOnExit>(RemoveOnExit{r.out, ""}));
  if (Err err = decryptBackup(r.zr, e, r.password, t->plain, *decrypted.back(), read.size, read.sha256, &fileFault))
    return errorf("%s: %w", shownText(e.name), err);
  t->plainSha256 = read.sha256;
  return {};
}

// The whole archive read once, before the question: each backup to recover
// is decrypted into the staging folder as it is authenticated, every other
// entry is authenticated, and all are held against the list. A backup whose
// authentication fails is removed with the rest and nothing is restored. Then
// each decrypted backup is proven to be what its name says. The staging
// folder holds them all at once, as it holds the nightly run's .bak files.
bool readWholeArchive(RecoveryRun& r, Decrypted& decrypted) {
  r.out("\nComprobando la copia entera antes de tocar nada (puede tardar)...\n");
  bool fileFault = false;
  OwnRead own = [&](const ZipEntry& e, EntryRead& read, bool& taken) {
    taken = true;
    return readInPass(r, e, read, decrypted, fileFault);
  };
  ArchiveRead read;
  Err e = readEveryEntry(r.zr, r.password, own, read, r.list.present ? &r.list.manifest : nullptr);
  if (interruptRequested()) return false;
  if (e && fileFault) {
    fprint(r.out, "ERROR: no se pudo descifrar la copia en la carpeta temporal %s: %v\nNo se ha cambiado nada.\n",
           r.staging, e);
    return r.stop(1);
  }
  if (e) return refuseArchive(r, e);
  for (Target& t : r.targets) {
    Err err = checkBackupIdentity(r.ctx, r.db, r.list, r.zr.entries[t.entry].name, t.plain, t.plainSha256);
    if (interruptRequested()) return false;
    if (isError(err, errNotAsWritten)) return refuseArchive(r, err);
    if (err) {
      fprint(r.out, "ERROR: %v\nNo se ha cambiado nada.\n", err);
      return r.stop(1);
    }
  }
  r.out("  la copia se lee entera: correcta\n");
  return !interruptRequested();
}

// The .bak files of the safety copy go on every way out.
struct RemoveSaved {
  std::vector<Target>& targets;
  ~RemoveSaved() {
    for (Target& t : targets)
      if (!t.savedBak.empty()) (void)removeFile(t.savedBak);
  }
};

// What SQL Server answers for a database that cannot be entered: in the
// middle of a restore (an earlier recovery that did not end), offline, or in
// single-user mode with its one user somebody else.
constexpr int midRestoreError = 927;
constexpr int offlineError = 942;
constexpr int singleUserTakenError = 924;

// Back to every user, on the connection db.
Err allowEveryone(RecoveryRun& r, DB& db, const Target& t) {
  return execSQL(r.ctx, db, format("ALTER DATABASE [%s] SET MULTI_USER", t.name));
}

// How long a database may take to empty when it is reserved without ending
// anybody's connection: only one that came in since the check can be there.
constexpr double reserveSeconds = 10;

// Somebody came into a database while the recovery was getting ready.
bool refuseNewSessions(RecoveryRun& r, const Target& t) {
  fprint(r.out, "\nGesden se ha abierto con %s mientras tanto:\n", t.name);
  for (const std::string& s : t.sessions) fprint(r.out, "  %s: %s\n", t.name, s);
  return refuseOpenSessions(r);
}

// Nobody else may write a database from its safety BACKUP to the end of its
// RESTORE, or what was saved in between would be in neither. A connection of
// the recovery's own goes into the database and takes it into single-user
// mode from inside, so that it is its one user: with --cerrar-conexiones the
// other connections are ended; without, any other session stops the recovery
// and the statement waits for nobody's connection to end.
bool reserve(RecoveryRun& r, Target& t) {
  Err e = openDB(r.ctx, r.server, "", "", "master", t.hold);
  if (!e) e = execSQL(r.ctx, t.hold, format("USE [%s]", t.name));
  int number = serverErrorNumber(e);
  if (number == midRestoreError || number == offlineError) {
    // Nobody can be inside; its BACKUP says what there is to save.
    t.midRestore = number == midRestoreError;
    t.hold.close();
    return true;
  }
  if (number == singleUserTakenError && r.opts.closeConnections) {
    e = execSQL(r.ctx, t.hold, format("ALTER DATABASE [%s] SET SINGLE_USER WITH ROLLBACK IMMEDIATE", t.name));
    if (!e) e = execSQL(r.ctx, t.hold, format("USE [%s]", t.name));
  }
  if (e) {
    if (interruptRequested()) return false;
    if (serverErrorNumber(e) == singleUserTakenError) {
      fprint(r.out, "\nOtra conexión tiene la base %s para ella sola (modo de un solo usuario).\n", t.name);
      return refuseOpenSessions(r);
    }
    fprint(r.out, "ERROR: no se pudo entrar en la base %s (%s): %v\nNo se ha cambiado nada.\n", t.name, errCode(e), e);
    return r.stop(1);
  }
  if (!r.opts.closeConnections) {
    if (Err s = readSessions(r, t.hold, t)) {
      fprint(r.out, "ERROR: no se pudo consultar la base %s en SQL Server (%s): %v\n", t.name, errCode(s), s);
      return r.stop(1);
    }
    if (!t.sessions.empty()) return refuseNewSessions(r, t);
  }
  const char* termination = r.opts.closeConnections ? " WITH ROLLBACK IMMEDIATE" : "";
  Context wait = r.opts.closeConnections ? r.ctx : withTimeout(r.ctx, reserveSeconds);
  if (Err a = execSQL(wait, t.hold, format("ALTER DATABASE [%s] SET SINGLE_USER%s", t.name, termination))) {
    if (interruptRequested()) return false;
    if (!r.opts.closeConnections && !readSessions(r, t.hold, t) && !t.sessions.empty()) return refuseNewSessions(r, t);
    fprint(r.out, "ERROR: no se pudo reservar la base %s para la recuperación (%s): %v\nNo se ha cambiado nada.\n",
           t.name, errCode(a), a);
    return r.stop(1);
  }
  t.held = true;
  return true;
}

// A database that was reserved and not replaced goes back to every user:
// for it nothing has changed. On every way out.
struct ReleaseReserved {
  RecoveryRun& r;
  ~ReleaseReserved() {
    for (Target& t : r.targets) {
      if (!t.held) continue;
      if (t.outcome == Outcome::Unchanged)
        if (Err e = allowEveryone(r, t.hold, t))
          fprint(r.out, "AVISO: %s se ha quedado para un solo usuario (MULTI_USER: %v)\n", t.name, e);
      t.hold.close();
      t.held = false;
    }
  }
};

// Backs up one existing database into the staging folder; false when SQL
// Server cannot (a damaged database). The BACKUP runs on the connection that
// holds the database: any other would be refused as a second user.
bool backUpCurrent(RecoveryRun& r, Target& t) {
  if (t.midRestore) {
    fprint(r.out, "  %s: está a medio restaurar (una recuperación anterior no terminó): no hay nada que guardar\n",
           t.name);
    return true;
  }
  std::string bak = joinPath(r.staging, format("antes-%s-%s.bak", t.name, formatStamp(r.t0)));
  (void)removeFile(bak);
  t.savedBak = bak;
  if (Err e = execSQL(r.ctx, t.held ? t.hold : r.db,
                      "BACKUP DATABASE @p1 TO DISK = @p2 WITH COPY_ONLY, CHECKSUM, INIT, FORMAT, NAME = N'Arcadel "
                      "(antes de recuperar)'",
                      {sqlText(t.name), sqlText(bak)})) {
    (void)removeFile(bak);
    t.savedBak.clear();
    if (serverErrorNumber(e) == midRestoreError) {
      fprint(r.out, "  %s: está a medio restaurar (una recuperación anterior no terminó): no hay nada que guardar\n",
             t.name);
      return true;
    }
    if (!interruptRequested()) fprint(r.out, "  %s: no se puede copiar lo que hay ahora: %v\n", t.name, e);
    return false;
  }
  t.savedAt = formatStatusTime(now());
  FileInfo info;
  (void)statPath(bak, info);
  fprint(r.out, "  %s: copiada (%s)\n", t.name, mb(info.size));
  return true;
}

// A name that no earlier safety archive has.
std::string unusedSafetyPath(const RecoveryRun& r) {
  std::string path = joinPath(r.safetyDir, safetyArchiveName(r.t0));
  for (int i = 2; pathExists(path); i++) path = joinPath(r.safetyDir, safetyArchiveName(r.t0, i));
  return path;
}

// The safety archive's readme: the nightly one's, and what restoring one of
// its backups by hand needs (they were made with the database reserved).
std::string safetyReadme(const Status& st, const LocalTime& t) {
  return manifest(st, t) +
         "\r\nEstas copias se hicieron con cada base reservada para un solo usuario. Después\r\n"
         "de restaurar una a mano, ejecuta ALTER DATABASE [nombre] SET MULTI_USER para\r\n"
         "que Gesden pueda abrirla en todos los ordenadores.\r\n";
}

// The safety archive, written as a nightly one is. Unlike a nightly archive,
// one that is not sound and named in the end is not kept: the recovery stops.
Err packSafetyArchive(RecoveryRun& r, std::string& path) {
  // Written as administrator: never through a link to another folder.
  std::string link;
  if (Err e = linkOnPath(r.safetyDir, link)) return e;
  if (!link.empty()) return errorf("%s es un enlace a otra carpeta (unión o enlace simbólico)", link);
  if (Err e = mkdirAll(r.safetyDir, 0700)) return e;
  ArchiveWriter w;
  Status st;
  Err e = startArchive(w, r.staging, baseName(unusedSafetyPath(r)), r.safetyPassword, r.t0);
  // Every database to replace is held in single-user mode, Gesden closed on
  // every computer, until its RESTORE: the fastest level packs in about 40 %
  // of level 6's time, for an archive about 6 % larger.
  w.level = safetyCopyLevel;
  for (const Target& t : r.targets) {
    if (e || t.savedBak.empty()) continue;
    EntryWritten written;
    e = addBackupEntry(w, t.name, t.savedBak, t.savedAt, {}, written);
    st.Databases.push_back(DBSize{t.name, written.raw, written.stored});
  }
  if (!e) e = addTextEntry(w, readmeEntryName, safetyReadme(st, r.t0));
  if (!e) e = finishArchive(w);
  if (!e) e = placeArchive(w, r.safetyDir);
  std::vector<std::string> names;
  for (const DBSize& d : st.Databases) names.push_back(d.Name);
  if (!e) e = checkArchive(w, names, {});
  if (!e) e = nameArchive(w);
  if (e && w.stage != ArchiveStage::Writing) (void)removeFile(w.path);  // best effort, as the staging file's removal
  path = w.path;
  return e;
}

bool confirmWithoutSafety(RecoveryRun& r, const std::vector<std::string>& unsaved) {
  fprint(r.out,
         "\nAVISO: lo que hay ahora en %s no se puede guardar antes\n(la base puede estar dañada). Si sigues, se "
         "sustituye sin copia y lo que tiene\nahora se pierde.\n",
         join(unsaved, ", "));
  return confirm(r, format("Para seguir sin ella, escribe %s y pulsa Intro (otra cosa cancela): ", withoutSafetyWord),
                 withoutSafetyWord);
}

// What is there now, saved before anything changes: each live database
// reserved, then backed up.
bool saveWhatIsThere(RecoveryRun& r) {
  std::vector<std::string> unsaved;
  size_t existing = 0;
  for (Target& t : r.targets) {
    if (!t.exists) continue;
    if (existing++ == 0) r.out("\nGuardando antes lo que hay ahora...\n");
    if (!reserve(r, t)) return false;
    if (!backUpCurrent(r, t)) unsaved.push_back(t.name);
    if (interruptRequested()) return false;
  }
  if (!unsaved.empty() && !confirmWithoutSafety(r, unsaved)) return false;
  bool anySaved = std::any_of(r.targets.begin(), r.targets.end(), [](const Target& t) { return !t.savedBak.empty(); });
  if (!anySaved) return true;
  std::string path;
  if (Err e = packSafetyArchive(r, path)) {
    if (!interruptRequested())
      printItems(r.out, "ERROR: no se pudo guardar la copia de lo que hay ahora:", e, "No se ha cambiado nada.");
    return r.stop(1);
  }
  r.safetyArchive = path;
  // Watched from now on like the nightly archives.
  if (Err e = recordNewArchive(r.safetyDir, baseName(path)))
    logf("  AVISO: la copia de lo que había no se pudo anotar en el historial de las copias: %v", e);
  printItems(r.out, "  copia de lo que había, comprobada:", path);
  logf("  copia de lo que había antes de recuperar: %s", path);
  return true;
}

}  // namespace

namespace {

// The database comes back with the backup login's user as it was when the
// archive was made; a login made again since (a reinstall) is another login to
// SQL Server, and the nightly backup would be refused. Setup's own statement
// gives the user back to this computer's login.
void giveBackTheBackupUser(RecoveryRun& r, const Target& t) {
  if (!r.backupLoginExists) return;
  std::string sql;
  Err e = backupUserStatement(r.cfg.Login, t.name, sql, r.version);
  if (!e) e = execSQL(r.ctx, r.db, sql + " USE [master];");
  if (e)
    fprint(r.out,
           "  AVISO: el usuario de copias no se pudo poner al día en %s: %v\n  Ejecuta «arcadel configurar» antes "
           "de la copia de esta noche.\n",
           t.name, e);
}

bool restoreFailed(RecoveryRun& r, const Target& t, const std::string& what, const Err& e) {
  if (!interruptRequested()) fprint(r.out, "  ERROR %s %s: %v\n", what, t.name, e);
  return r.stop(1);
}

bool isLiveFile(const Target& t, const std::string& physical) {
  for (const LiveFile& l : t.live)
    if (equalFold(l.physical, physical)) return true;
  return false;
}

// Where the files of the decrypted backup go, from its file list.
bool placeFilesOf(RecoveryRun& r, Target& t) {
  ResultSet rs;
  std::vector<file> files;
  Err e = querySQL(r.ctx, r.db, "RESTORE FILELISTONLY FROM DISK = @p1", {sqlText(t.plain)}, rs);
  if (!e) e = readFileList(rs, files);
  if (e) return restoreFailed(r, t, "leyendo la copia de", e);
  t.places = placeFiles(t.name, files, t.live, r.dataDir, r.logDir);
  for (const FilePlace& p : t.places)
    if (p.physical.empty())
      return restoreFailed(r, t, "recuperando", newError("SQL Server no dice en qué carpeta van las bases nuevas"));
  return true;
}

// Every database's files placed before anything changes. A RESTORE over
// the live database replaces its own files only; any other place must be
// free: a file there may be somebody's copy, newer than the archive, and it
// is never overwritten (SQL Server, without REPLACE, refuses it too).
bool placeTargets(RecoveryRun& r) {
  for (Target& t : r.targets) {
    if (!placeFilesOf(r, t)) return false;
    for (const FilePlace& p : t.places) {
      if (isLiveFile(t, p.physical)) continue;
      std::string local = localPathOf(p.physical);
      if (local.empty() || !pathExists(local)) continue;
      fprint(r.out,
             "ERROR: ya hay un archivo en %s,\ndonde iría la base %s. No se sobrescribe: puede ser una copia que "
             "alguien\ndejó ahí. Muévelo a otra carpeta y vuelve a empezar.\n",
             shownText(p.physical), t.name);
      return r.stop(1);
    }
  }
  return true;
}

// The RESTORE's values: the database, the decrypted backup, and each of its
// files with its place.
std::vector<SqlParam> restoreValues(const Target& t) {
  std::vector<SqlParam> params = {sqlText(t.name), sqlText(t.plain)};
  for (const FilePlace& p : t.places) {
    params.push_back(sqlText(p.logical));
    params.push_back(sqlText(p.physical));
  }
  return params;
}

// Restores the decrypted backup over the database that exists (REPLACE, on
// its own files) or as a new one. The connection that holds the database
// leaves it first: a RESTORE from inside is refused, and a session that came
// in since would have its work lost, so that stops the recovery.
bool recoverOne(RecoveryRun& r, Target& t) {
  DB& db = t.held ? t.hold : r.db;
  if (t.held) {
    if (Err e = readSessions(r, t.hold, t)) return restoreFailed(r, t, "consultando", e);
    if (!t.sessions.empty()) return refuseNewSessions(r, t);
    if (Err e = execSQL(r.ctx, t.hold, "USE [master]")) return restoreFailed(r, t, "recuperando", e);
  }
  if (interruptRequested()) return false;
  fprint(r.out, "  %s: restaurando...\n", t.name);
  auto t0 = std::chrono::steady_clock::now();
  if (Err e = execSQL(r.ctx, db, recoverStatement(t.places.size(), t.exists), restoreValues(t))) {
    t.outcome = refusedBeforeStart(serverErrorNumbers(e)) ? Outcome::Unchanged : Outcome::PartWay;
    if (t.outcome == Outcome::PartWay) (void)allowEveryone(r, db, t);  // best effort: it may be mid-restore
    return restoreFailed(r, t, "recuperando", e);
  }
  t.outcome = Outcome::Restored;
  // A backup brings the user access it was made with (the safety archive's: one user).
  if (Err e = allowEveryone(r, db, t))
    fprint(r.out, "  AVISO: %s no se pudo abrir a todos los usuarios (MULTI_USER): %v\n", t.name, e);
  t.hold.close();
  t.held = false;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  fprint(r.out, "  %s recuperada en %.0f s\n", t.name, seconds);
  giveBackTheBackupUser(r, t);
  logf("  %s recuperada", t.name);
  return true;
}

bool recoverDatabases(RecoveryRun& r) {
  r.out("\nRecuperando...\n");
  for (Target& t : r.targets)
    if (!recoverOne(r, t) || interruptRequested()) return false;
  return true;
}

// The rows of the recovered main database, for the technician on the phone.
bool countRows(RecoveryRun& r, const Target& t) {
  fprint(r.out, "  Filas en %s:\n", t.name);
  bool ok = true;
  for (const std::string& table : testTables) {
    int64_t n = 0;
    if (Err e = queryInt(r.ctx, r.db, format("SELECT COUNT_BIG(*) FROM [%s].dbo.[%s]", t.name, table), {}, n)) {
      fprint(r.out, "    %-10s no se pudo contar: %v\n", table, e);
      ok = false;
    } else {
      fprint(r.out, "    %-10s %8d\n", table, n);
    }
  }
  return ok;
}

bool checkRecovered(RecoveryRun& r) {
  r.out("\nComprobando lo recuperado...\n");
  bool ok = true;
  for (const Target& t : r.targets)
    if (equalFold(t.name, mainDatabase)) ok = countRows(r, t) && ok;
  for (const Target& t : r.targets) {
    if (interruptRequested()) return false;
    if (Err e = execSQL(r.ctx, r.db, format("DBCC CHECKDB ([%s]) WITH NO_INFOMSGS", t.name))) {
      fprint(r.out, "  %s: integridad (DBCC CHECKDB): ERRORES: %v\n", t.name, e);
      ok = false;
    } else {
      fprint(r.out, "  %s: integridad (DBCC CHECKDB) correcta\n", t.name);
    }
  }
  return ok;
}

bool anyChanged(const RecoveryRun& r) {
  return std::any_of(r.targets.begin(), r.targets.end(),
                     [](const Target& t) { return t.outcome != Outcome::Unchanged; });
}
// (An archive with no database to recover restored nothing.)
bool allRestored(const RecoveryRun& r) {
  return !r.targets.empty() && std::all_of(r.targets.begin(), r.targets.end(),
                                           [](const Target& t) { return t.outcome == Outcome::Restored; });
}

std::string safetyLine(const RecoveryRun& r) {
  return r.safetyArchive.empty() ? "" : format("Lo que había antes está guardado en %s.\n", r.safetyArchive);
}

// The command that does it again, with what was chosen this time; only
// for the databases named, when some are back already.
std::string againCommand(const RecoveryRun& r, const std::vector<std::string>& only) {
  std::string cmd = format("arcadel recuperar --archivo=\"%s\"", r.archive);
  if (!r.opts.server.empty()) cmd += format(" --servidor=\"%s\"", r.opts.server);
  for (const std::string& d : only.empty() ? r.opts.databases : only) cmd += " --base=" + d;
  if (r.opts.closeConnections) cmd += " --cerrar-conexiones";
  return cmd;
}

// What to run for what is not back.
std::string againLine(const RecoveryRun& r) {
  std::vector<std::string> missing;
  for (const Target& t : r.targets)
    if (t.outcome != Outcome::Restored) missing.push_back(t.name);
  if (missing.size() == r.targets.size()) return format("Para volver a intentarlo: %s\n", againCommand(r, {}));
  return format("Para recuperar las que faltan: %s\n", againCommand(r, missing));
}

// Each database as it is now.
std::string outcomeLines(const RecoveryRun& r) {
  std::string text;
  for (const Target& t : r.targets) {
    switch (t.outcome) {
      case Outcome::Restored: text += format("  %s: recuperada.\n", t.name); break;
      case Outcome::PartWay:
        text += format("  %s: ha quedado como la dejó SQL Server: puede que no se abra.\n", t.name);
        break;
      case Outcome::Unchanged:
        text += format(t.exists ? "  %s: no se ha cambiado.\n" : "  %s: no se ha creado (no existía).\n", t.name);
        break;
    }
  }
  return text;
}

// What became of what was there before a failure.
std::string beforeLine(const RecoveryRun& r) {
  if (!r.safetyArchive.empty()) return safetyLine(r);
  for (const Target& t : r.targets)
    if (t.exists) return "No hay copia de lo que había antes.\n";
  return "Antes no había ninguna de estas bases: no se ha perdido nada.\n";
}

// The last words: what happened, where the safety archive is, what to do now.
std::string resultText(const RecoveryRun& r) {
  std::string when = formatDayMinute(r.archiveTime);
  const std::string notYet = "No abras Gesden todavía: avisa a tu técnico.\n";
  if (interruptRequested()) {
    std::string text = "RECUPERACIÓN INTERRUMPIDA: no ha terminado; la copia descifrada se ha borrado.\n";
    if (!anyChanged(r)) return text + "No se ha cambiado nada.\n";
    return text + outcomeLines(r) + beforeLine(r) + againLine(r) + notYet;
  }
  if (r.exitCode == 0)
    return format("RESULTADO: Gesden recuperado de la copia del %s.\n", when) + safetyLine(r) +
           "Ya se puede abrir Gesden otra vez.\n";
  if (allRestored(r))
    return format("RESULTADO: recuperado de la copia del %s, pero las comprobaciones\nhan fallado (ver arriba).\n",
                  when) +
           safetyLine(r) + notYet;
  if (anyChanged(r))
    return "RESULTADO: la recuperación NO ha terminado (ver arriba).\n" + outcomeLines(r) + beforeLine(r) +
           againLine(r) + notYet;
  if (r.confirmed && r.exitCode == 1)
    return "RESULTADO: no se ha recuperado nada; Gesden sigue como estaba.\n" + safetyLine(r) + againLine(r);
  return "";
}

// What estado shows of the last recovery that was confirmed.
void recordRecovery(const RecoveryRun& r) {
  RecoveryRecord rec;
  rec.At = formatStatusTime(now());
  rec.File = r.archive;
  rec.ArchiveTime = formatStatusTime(r.archiveTime);
  rec.Before = r.safetyArchive;
  rec.Result = r.exitCode == 0 && !interruptRequested() ? recoveryDone
               : allRestored(r)                         ? recoveryChecksFailed
               : anyChanged(r)                          ? recoveryUnfinished
                                                        : recoveryNothingChanged;
  for (const Target& t : r.targets)
    rec.Databases.push_back({t.name, t.outcome == Outcome::Restored  ? databaseRecovered
                                     : t.outcome == Outcome::PartWay ? databasePartWay
                                                                     : databaseUnchanged});
  if (Err e = saveAdministeredJSON(recoveryRecordPath(), toJson(rec)))
    fprint(r.out, "AVISO: no se pudo anotar la recuperación en %s: %v\n", recoveryRecordPath(), e);
}

void reportResult(RecoveryRun& r) {
  std::string text = resultText(r);
  r.out(text);
  if (r.confirmed) recordRecovery(r);
  std::string when = formatDayMinute(r.archiveTime);
  if (r.exitCode == 0 && !interruptRequested())
    logf("recuperación terminada: Gesden recuperado de la copia del %s", when);
  else if (!text.empty()) logf("RECUPERACIÓN FALLIDA: %s", join(split(trimSpace(text), "\n"), " "));
  else logf("recuperación no hecha: no se ha cambiado nada");
}

// From the staging folder on. Nothing changes before the confirmation, and
// the decrypted backups and the safety copy's files go on every way out: an
// error, a "no" at the question, an interruption.
void recoverFromArchive(RecoveryRun& r) {
  // Declared in this order so that the recovery settles before the handler goes.
  InterruptHandler handler(onDecryptingInterrupt);
  SettleOnExit settle;
  ReleaseReserved release{r};
  RemoveSaved saved{r.targets};
  Decrypted decrypted;
  if (!prepareStaging(r) || !readWholeArchive(r, decrypted) || !confirmRecovery(r)) return;
  if (!placeTargets(r) || !saveWhatIsThere(r) || !recoverDatabases(r)) return;
  r.exitCode = checkRecovered(r) ? 0 : 1;
}

}  // namespace

RecoveryResult runRecovery(const RecoveryOptions& opts, LineReader& in, const Writer& out) {
  RecoveryRun r(opts, in, out);
  RecoveryResult res;
  bool ready = readConfiguration(r) && prepareStateDirectory(r) && takeRunLock(r) && chooseArchive(r) &&
               connectToServer(r) && findPassword(r) && readList(r) && chooseDatabases(r) && lookAtServer(r);
  if (ready) showPlan(r);
  if (ready && checkSessions(r)) recoverFromArchive(r);
  if (r.lock.handle != -1 || r.confirmed) reportResult(r);
  res.exitCode = interruptRequested() ? 1 : r.exitCode;
  res.restoreStarted = anyChanged(r);
  res.safetyArchive = r.safetyArchive;
  return res;
}

int cmdRecover(const Args& args) {
  RecoveryOptions o;
  multiFlag databases;
  FlagSet fs("recuperar");
  fs.addString("archivo", &o.archive, "", "copia a recuperar (por defecto, la más reciente de la carpeta de copias)");
  fs.addString("servidor", &o.server, "", "instancia de SQL Server (por defecto, la configurada o localhost\\INFOMED)");
  fs.addMulti("base", &databases, "recuperar solo esta base (se puede repetir; por defecto, todas las de la copia)");
  fs.addBool("cerrar-conexiones", &o.closeConnections, false,
             "cerrar las conexiones abiertas a esas bases (lo no guardado en ellas se pierde)");
  fs.addBool("pausa", &o.pause, false, "esperar Intro antes de cerrar la ventana");
  if (int code = fs.parse(args); code >= 0) return code;
  o.databases = databases.values;
  // The console holds the dialogue; the log gets its own summary lines.
  quietLog = true;
  LineReader in;
  int code = runRecovery(o, in, uiOut).exitCode;
  if (o.pause) {
    pauseBeforeClosing(uiOut);
  }
  return code;
}

}  // namespace arcadel
