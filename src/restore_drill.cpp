#include "restore_drill.h"

#include <chrono>
#include <regex>

#include "aeszip.h"
#include "archive_check.h"
#include "warnings.h"
#include "archive_names.h"
#include "backup_login.h"
#include "clock.h"
#include "commands.h"
#include "fs.h"
#include "interrupt.h"
#include "json.h"
#include "options.h"
#include "paths.h"
#include "restore_steps.h"
#include "retention.h"
#include "runlock.h"
#include "runlog.h"
#include "secret.h"
#include "state.h"
#include "text.h"
#include "trust.h"
#include "zipfile.h"

namespace arcadel {

std::string restoreStatement(size_t files) {
  std::string sql = "RESTORE DATABASE @p1 FROM DISK = @p2 WITH RECOVERY, CHECKSUM";
  for (size_t i = 0; i < files; i++) sql += format(", MOVE @p%d TO @p%d", 3 + 2 * i, 4 + 2 * i);
  return sql;
}

std::string decryptedName(const std::string& entry) {
  if (!topLevelBackup(entry) || !validIdent(databaseOf(entry))) return "";
  return "prueba-" + entry;
}

std::vector<std::string> missingDatabases(const std::vector<std::string>& configured,
                                          const std::vector<std::string>& entries) {
  std::vector<std::string> missing;
  for (const std::string& name : configured) {
    bool found = false;
    for (const std::string& entry : entries)
      found = found || (topLevelBackup(entry) && equalFold(databaseOf(entry), name));
    if (!found) missing.push_back(name);
  }
  return missing;
}

std::string serverTimeKey(const std::string& text) {
  static const std::regex form(
      "([0-9]{4})-([0-9]{2})-([0-9]{2})[ T]([0-9]{2}):([0-9]{2}):([0-9]{2})(?:\\.([0-9]{1,9}))?");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return "";
  std::string millis = (m[7].str() + "000").substr(0, 3);
  return m[1].str() + m[2].str() + m[3].str() + m[4].str() + m[5].str() + m[6].str() + millis;
}

RowCheck compareRows(bool counted, int64_t copy, int64_t live, LiveChange change) {
  if (!counted) return RowCheck::Unreadable;
  if (copy == live) return RowCheck::Same;
  // An empty table in the copy is a damaged copy, whatever happened since.
  if (copy == 0) return RowCheck::CopyEmpty;
  if (change == LiveChange::Unknown) return RowCheck::NoEvidence;
  return change == LiveChange::Since ? RowCheck::ChangedSince : RowCheck::Different;
}

RowCheck compareWithCount(bool counted, int64_t copy, int64_t live, const TableRows& count) {
  if (!counted) return RowCheck::Unreadable;
  int64_t low = std::min(count.before, count.after), high = std::max(count.before, count.after);
  if (copy < low || copy > high) return RowCheck::NotAsCounted;
  // What the copy must hold: whatever Gesden did since is its own business.
  return copy == live ? RowCheck::Same : RowCheck::ChangedSince;
}

std::string rowCheckMark(RowCheck c) {
  switch (c) {
    case RowCheck::Same: return "igual";
    case RowCheck::ChangedSince: return "distinto (Gesden ha cambiado desde la copia)";
    case RowCheck::Different: return "DISTINTO (¿cambios desde la copia?)";
    case RowCheck::CopyEmpty: return "DISTINTO (vacía en la copia)";
    case RowCheck::NoEvidence: return "distinto (no se sabe por qué: ver abajo)";
    case RowCheck::NotAsCounted: return "DISTINTO de lo que tenía al copiarse";
    case RowCheck::Unreadable: break;
  }
  return "no se pudo contar";
}

bool failsTest(RowCheck c) { return c != RowCheck::Same && c != RowCheck::ChangedSince && c != RowCheck::NoEvidence; }

namespace {

// When the backup finished, as a time key; empty when the header cannot say.
std::string backupFinishKey(const Context& ctx, DB& db, const std::string& bakPath) {
  ResultSet rs;
  if (querySQL(ctx, db, "RESTORE HEADERONLY FROM DISK = @p1", {sqlText(bakPath)}, rs) || rs.rows.empty()) return "";
  int col = rs.column("BackupFinishDate");
  std::string text;
  if (col < 0 || scanText(rs.rows[0][size_t(col)], text)) return "";
  return serverTimeKey(text);
}

// Whether SQL Server saw the live table written after the backup finished.
// Its usage figures start afresh with every start of the service and when a
// database closes by itself: a table without them tells nothing either way.
LiveChange liveChangedSince(const Context& ctx, DB& db, const std::string& table, const std::string& finishKey) {
  if (finishKey.empty()) return LiveChange::Unknown;
  ResultSet rs;
  if (querySQL(ctx, db,
               "SELECT CONVERT(varchar(23), MAX(last_user_update), 121) FROM sys.dm_db_index_usage_stats "
               "WHERE database_id = DB_ID(@p1) AND object_id = OBJECT_ID(@p2)",
               {sqlText(mainDatabase), sqlText(format("[%s].dbo.[%s]", mainDatabase, table))}, rs) ||
      rs.rows.empty() || rs.rows[0].empty() || rs.rows[0][0].null)
    return LiveChange::Unknown;
  std::string text;
  if (scanText(rs.rows[0][0], text)) return LiveChange::Unknown;
  std::string key = serverTimeKey(text);
  if (key.empty()) return LiveChange::Unknown;
  return key > finishKey ? LiveChange::Since : LiveChange::NotSince;
}

const TableRows* countOf(const std::vector<TableRows>& counts, const std::string& table) {
  for (const TableRows& t : counts)
    if (equalFold(t.table, table)) return &t;
  return nullptr;
}

// Row counts of the copy: against what the nightly run counted around the
// backup when it did, otherwise against the live database, which is only read.
bool compareTables(const Context& ctx, DB& db, const std::string& finishKey, const std::vector<TableRows>& counts,
                   const Writer& out) {
  out("  Comparación de filas (copia / Gesden ahora):\n");
  bool same = true, unknown = false;
  for (const std::string& table : testTables) {
    // An interruption stops every later count: the scratch database goes at once.
    if (interruptRequested()) return false;
    int64_t copy = 0, live = 0;
    Err copyErr = queryInt(ctx, db, format("SELECT COUNT_BIG(*) FROM [%s].dbo.[%s]", scratchDatabase, table), {}, copy);
    if (interruptRequested()) return false;
    Err liveErr = queryInt(ctx, db, format("SELECT COUNT_BIG(*) FROM [%s].dbo.[%s]", mainDatabase, table), {}, live);
    if (interruptRequested()) return false;
    if (copyErr) copy = 0;
    if (liveErr) live = 0;
    RowCheck check;
    if (const TableRows* count = countOf(counts, table)) {
      check = compareWithCount(!copyErr, copy, liveErr ? -1 : live, *count);
    } else {
      bool counted = !copyErr && !liveErr;
      LiveChange change = counted && copy != live ? liveChangedSince(ctx, db, table, finishKey) : LiveChange::NotSince;
      check = compareRows(counted, copy, live, change);
    }
    if (failsTest(check)) same = false;
    if (check == RowCheck::NoEvidence) unknown = true;
    fprint(out, "    %-10s %8d / %-8d %s\n", table, copy, live, rowCheckMark(check));
  }
  if (unknown) out("  no se puede saber si Gesden ha cambiado desde la copia: SQL Server se ha reiniciado\n");
  return same;
}

bool checkIntegrity(const Context& ctx, DB& db, const Writer& out) {
  if (Err e = execSQL(ctx, db, format("DBCC CHECKDB ([%s]) WITH NO_INFOMSGS", scratchDatabase))) {
    // A cancelled check found nothing.
    if (!interruptRequested()) fprint(out, "  Integridad (DBCC CHECKDB): ERRORES: %v\n", e);
    return false;
  }
  out("  Integridad (DBCC CHECKDB): correcta\n");
  return true;
}

// Scratch files that a killed test left in the staging folder and no
// database owns: SQL Server would refuse to restore over them.
void removeStaleScratchFiles(const Context& ctx, DB& db, const std::vector<std::string>& paths, const Writer& out) {
  for (const std::string& path : paths) {
    if (!pathExists(path)) continue;
    int64_t owners = 1;
    if (queryInt(ctx, db, "SELECT COUNT(*) FROM sys.master_files WHERE physical_name = @p1", {sqlText(path)}, owners) ||
        owners != 0)
      continue;
    if (Err e = removeFile(path))
      fprint(out, "  AVISO: no se pudo borrar %s, que dejó una prueba anterior: %v\n", shownText(path), e);
    else fprint(out, "  borrado resto de una prueba anterior: %s\n", shownText(path));
  }
}

}  // namespace

Compared restoreAndCompare(const Context& ctx, DB& db, const std::string& bakPath, const std::string& staging,
                           bool integrity, const std::vector<TableRows>& counts, const Writer& out) {
  auto fail = [&out](const std::string& line) {
    out(line);
    return Compared::Failed;
  };
  // This computer, not the archive, stands in the way.
  auto notDone = [&out](const std::string& line) {
    out(line);
    return Compared::NotDone;
  };
  // A scratch database left by an interrupted test.
  if (Err e = dropScratch(ctx, db, staging)) return fail(itemsLine("  ERROR borrando una base de prueba anterior:", e));

  ResultSet rs;
  if (Err e = querySQL(ctx, db, "RESTORE FILELISTONLY FROM DISK = @p1", {sqlText(bakPath)}, rs))
    return fail(itemsLine("  ERROR leyendo la copia:", e));
  std::vector<file> files;
  if (Err e = readFileList(rs, files)) return fail(itemsLine("  ERROR:", e));
  std::string finishKey = backupFinishKey(ctx, db, bakPath);

  // Room for the restored files, with some to spare.
  uint64_t need = 0;
  for (const file& f : files) need += f.size > 0 ? uint64_t(f.size) : 0;
  uint64_t total = 0, freeBytes = 0;
  if (!diskUsage(staging, total, freeBytes) && freeBytes < need + restoreHeadroom)
    return notDone(format("  ERROR: no hay espacio para la prueba (hacen falta %s, libres %s)\n",
                          mb(need + restoreHeadroom), mb(freeBytes)));

  // The restore under the scratch name, every file moved into the staging folder.
  std::vector<SqlParam> params{sqlText(scratchDatabase), sqlText(bakPath)};
  std::vector<std::string> targets;
  for (size_t i = 0; i < files.size(); i++) {
    targets.push_back(joinPath(staging, scratchFileName(i, files[i].typ)));
    params.push_back(sqlText(files[i].logical));
    params.push_back(sqlText(targets.back()));
  }
  removeStaleScratchFiles(ctx, db, targets, out);
  // An interruption that came between two statements: nothing long starts after it.
  if (interruptRequested()) return Compared::Failed;
  auto t0 = std::chrono::steady_clock::now();
  if (Err e = execSQL(ctx, db, restoreStatement(files.size()), params)) {
    printItems(out, "  ERROR restaurando a", scratchDatabase, ":", e);
    // Best effort: a leftover is dropped by the next test in any case.
    (void)dropScratch(ctx, db, staging);
    return Compared::Failed;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  fprint(out, "  GELITE restaurada como %s en %.0f s\n", scratchDatabase, seconds);

  bool same = !interruptRequested() && compareTables(ctx, db, finishKey, counts, out);
  bool sound = !integrity || (!interruptRequested() && checkIntegrity(ctx, db, out));

  if (Err e = dropScratch(ctx, db, staging)) return fail(itemsLine("  ERROR borrando la base de prueba:", e));
  printItems(out, "  Base de prueba", scratchDatabase, "borrada.");
  return same && sound ? Compared::Passed : Compared::Failed;
}

namespace {

// What one restore test works with, step by step.
struct RestoreRun {
  RestoreRun(const RestoreTestOptions& o, const Writer& w, const ProgressHook& p) : out(w), progress(p), opts(o) {}
  const Writer& out;
  const ProgressHook& progress;
  RestoreTestOptions opts;
  Config cfg;
  RunLock lock;
  std::string archive, password;
  Context ctx = background();
  DB db;
  ZipReader zr;
  ArchiveList list;
  bool ok = true;
  // Why the archive could not be judged (this computer stood in the way); empty once it was.
  std::string notJudged;
  bool failedChecks = false;            // a check of the archive itself failed
  std::vector<std::string> unreadable;  // entries that could not be read back
};

// A check of the archive failed: that is a verdict, whatever else stood in the way.
void failedCheck(RestoreRun& r) {
  r.ok = false;
  r.failedChecks = true;
}

bool loadConfiguration(RestoreRun& r, RestoreTestResult& res) {
  if (Err e = loadConfig(r.cfg)) {
    r.out(e.text() + "\n");
    res.exitCode = 2;
    return false;
  }
  // The test runs as administrator and decrypts patient data into the staging
  // folder: only where setup put it, reached through no link, and where no one
  // else may write (the result and the run lock go to the state directory).
  Err e = checkStateDirectory();
  if (!e) e = checkStaging(r.cfg.Staging, r.cfg.ServiceAccount);
  if (e) {
    printItems(r.out, "ERROR:", e);
    res.exitCode = 1;
    return false;
  }
  return true;
}

// A nightly run deletes the .bak files of the staging folder, and two tests
// would share the scratch database: one at a time.
bool takeRunLock(RestoreRun& r, RestoreTestResult& res) {
  bool busy = false;
  Err lockErr = acquireRunLock(runLockPath(), r.lock, busy);
  if (busy) {
    r.out("ERROR: ya hay una copia o una prueba en marcha en este ordenador; vuelve a probar cuando termine.\n");
    res.busy = true;
    return false;
  }
  if (lockErr) {
    fprint(r.out, "AVISO: no se pudo proteger la prueba contra una copia simultánea: %v\n", lockErr);
  } else if (Err e = markRunLockHolder(r.lock, lockHeldByRestoreTest)) {
    // Without the mark a nightly run that comes now is lost instead of waiting.
    fprint(r.out, "AVISO: la copia de esta noche no sabrá esperar a esta prueba: %v\n", e);
  }
  return true;
}

// The newest archive whose name is not dated after now: a clock that once ran
// ahead must not hide tonight's archive behind a future one.
bool chooseArchive(RestoreRun& r) {
  if (!r.opts.archive.empty()) {
    r.archive = r.opts.archive;
    return true;
  }
  std::vector<copyFile> copies = copiesUpToNow(r.cfg.Dest, "no se prueba", "no se prueban", r.out);
  if (copies.empty()) {
    printItems(r.out, "No hay copias en", r.cfg.Dest);
    return false;
  }
  r.archive = joinPath(r.cfg.Dest, copies[0].Name);
  return true;
}

bool checkBeforeConnecting(RestoreRun& r) {
  if (Err e = unseal(r.cfg.ZipPassword, r.password)) {
    printItems(r.out, "ERROR:", e);
    r.notJudged = "la contraseña de las copias no se pudo leer";
    return false;
  }
  for (const std::string& d : r.cfg.Databases) {
    if (equalFold(d, scratchDatabase)) {
      r.out("ERROR: la base de prueba coincide con una base real; no se continúa.\n");
      r.notJudged = "una base real se llama como la base de prueba";
      return false;
    }
  }
  return true;
}

bool connectToServer(RestoreRun& r) {
  if (connectAsAdministrator(r.ctx, r.cfg.Server, "la prueba", r.db, r.out)) return true;
  r.notJudged = "sin conexión con SQL Server como administrador";
  return false;
}

// The databases of the server that the configuration leaves out, as the nightly run says them.
void reportUnprotectedDatabases(RestoreRun& r) {
  std::vector<std::string> names;
  if (userDatabases(r.ctx, r.db, names)) return;
  for (const std::string& name : unprotectedDatabases(r.cfg.Databases, names))
    printItems(r.out, "AVISO:", unprotectedWarning(name));
}

bool openArchive(RestoreRun& r) {
  if (Err e = openZip(r.archive, r.zr)) {
    printItems(r.out, "ERROR abriendo la copia:", e);
    r.failedChecks = true;
    return false;
  }
  return true;
}

// Every configured database must be in the archive.
void reportMissingDatabases(RestoreRun& r, int64_t nbak) {
  std::vector<std::string> names;
  for (const ZipEntry& e : r.zr.entries) names.push_back(e.name);
  std::vector<std::string> missing = missingDatabases(r.cfg.Databases, names);
  for (const std::string& db : missing) {
    fprint(r.out, "  %s: no está en la copia\n", db);
    failedCheck(r);
  }
  if (nbak == 0 && missing.empty()) {
    r.out("  la copia no tiene ninguna copia de base de datos\n");
    failedCheck(r);
  }
}

enum class Tested { Done, Stop };

// Decrypts one backup into the staging folder and has SQL Server check it.
Tested testBackup(RestoreRun& r, const ZipEntry& e) {
  // The name comes from the archive: it becomes part of a path only when it
  // is a plain database name.
  std::string plainName = decryptedName(e.name);
  if (plainName.empty()) {
    fprint(r.out, "  %s: nombre no válido dentro de la copia; no se prueba\n", shownText(e.name));
    failedCheck(r);
    return Tested::Done;
  }
  std::string plain = joinPath(r.cfg.Staging, plainName);
  RemoveOnExit cleanup{r.out, ""};
  int64_t count = 0;
  std::string sha256;
  if (Err err = decryptBackup(r.zr, e, r.password, plain, cleanup, count, sha256)) {
    r.ok = false;
    // Without a path the file could not be made; an interruption has its own message.
    if (cleanup.path.empty()) {
      printItems(r.out, "ERROR:", err);
      r.notJudged = "no se pudo escribir en la carpeta temporal";
      return Tested::Stop;
    }
    if (interruptRequested()) return Tested::Stop;
    // The others are tested all the same: the verdict names what cannot be read.
    fprint(r.out, "ERROR descifrando %s: %v\n", shownText(e.name), err);
    r.failedChecks = true;
    r.unreadable.push_back(shownText(e.name));
    return Tested::Done;
  }
  fprint(r.out, "  %s descifrado y descomprimido: %s\n", shownText(e.name), mb(count));

  if (interruptRequested()) return Tested::Stop;
  if (Err err = checkBackupIdentity(r.ctx, r.db, r.list, e.name, plain, sha256)) {
    if (!interruptRequested())
      printItems(r.out, isError(err, errNotAsWritten) ? "ERROR: la copia no es la que hizo Arcadel:" : "ERROR:", err);
    failedCheck(r);
    return Tested::Stop;
  }
  if (equalFold(databaseOf(e.name), mainDatabase)) {
    const ManifestEntry* listed = r.list.present ? manifestEntry(r.list.manifest, e.name) : nullptr;
    Compared c = restoreAndCompare(r.ctx, r.db, plain, r.cfg.Staging, r.opts.integrity,
                                   listed ? listed->rows : std::vector<TableRows>{}, r.out);
    if (c == Compared::Failed) failedCheck(r);
    if (c != Compared::Passed) r.ok = false;
    if (c == Compared::NotDone) r.notJudged = "no se pudo restaurar aparte en este ordenador";
  } else if (Err ve = execSQL(r.ctx, r.db, "RESTORE VERIFYONLY FROM DISK = @p1 WITH CHECKSUM", {sqlText(plain)})) {
    // A cancelled check found nothing.
    if (!interruptRequested()) fprint(r.out, "  %s: VERIFYONLY FALLÓ: %v\n", shownText(e.name), ve);
    failedCheck(r);
  } else {
    fprint(r.out, "  %s: RESTORE VERIFYONLY correcto\n", shownText(e.name));
  }
  return Tested::Done;
}

// The entries that are no database backups (the readme, the included
// folders) must be what the list of contents says too.
bool checkOtherEntries(RestoreRun& r) {
  if (!r.list.present) return true;
  for (const ZipEntry& e : r.zr.entries) {
    if (topLevelBackup(e.name) || e.name == manifestEntryName) continue;
    EntryRead read;
    Err err = readEntry(r.zr, e, r.password, read);
    if (err) {
      if (!interruptRequested()) printItems(r.out, "ERROR descifrando", err);
      failedCheck(r);
      return false;
    }
    if (Err mismatch = matchEntry(r.list.manifest, read)) {
      printItems(r.out, "ERROR: la copia no es la que hizo Arcadel:", mismatch);
      failedCheck(r);
      return false;
    }
    if (interruptRequested()) return false;
  }
  return true;
}

// Every database backup at the top of the archive, in archive order; false
// when the test had to stop.
bool testBackups(RestoreRun& r, int64_t nbak) {
  // A staging folder made again gets what the nightly run gives it: SQL Server
  // reads the decrypted backup there, and only the program's users may.
  if (Err e = remakeStaging(r.cfg.Staging, r.cfg.ServiceAccount)) {
    printItems(r.out, "ERROR:", e);
    r.ok = false;
    r.notJudged = "la carpeta temporal no se pudo preparar";
    return false;
  }
  int64_t done = 0;
  const std::string label = "Probando la copia";
  for (const ZipEntry& e : r.zr.entries) {
    if (!topLevelBackup(e.name)) continue;
    r.progress(nbak > 1 ? ofN(label, done + 1, nbak) : label, done, nbak);
    if (testBackup(r, e) == Tested::Stop || interruptRequested()) return false;
    done++;
  }
  r.progress("Prueba terminada", nbak, nbak);
  return true;
}

// Every ending once the archive is known records the real result, so that an
// earlier good result never stands for a failed test, and a test that could
// not judge the archive never stands against it.
void recordResult(RestoreRun& r, RestoreTestResult& res) {
  res.passed = r.ok;
  res.exitCode = r.ok ? 0 : 1;
  RestoreResult result{r.archive, formatRFC3339(now()), r.ok, r.notJudged.empty(), r.notJudged};
  if (Err e = saveAdministeredJSON(restoreResultPath(), toJson(result))) {
    fprint(r.out, "ERROR: no se pudo guardar el resultado de la prueba en %s: %v\n", restoreResultPath(), e);
    res.exitCode = 1;
  }
}

// Every ending of a test that began says, in one line, what it means.
void printVerdict(RestoreRun& r) {
  // What the archive was found to be comes before what could not be done.
  if (r.failedChecks) r.notJudged.clear();
  if (!r.unreadable.empty())
    fprint(r.out, "RESULTADO: la copia está dañada: %s no se puede leer entera (ver arriba).\n",
           join(r.unreadable, ", "));
  else if (!r.notJudged.empty())
    fprint(r.out, "RESULTADO: la prueba no se ha podido hacer (%s): la copia no se ha probado.\n", r.notJudged);
  else if (r.ok)
    r.out("RESULTADO: la copia se puede restaurar. La base de prueba ya está borrada; Gesden no se ha tocado.\n");
  else r.out("RESULTADO: la prueba de restauración FALLÓ (ver arriba).\n");
}

// The test of a chosen archive; r.ok tells how it went.
void testArchive(RestoreRun& r) {
  r.ok = false;
  if (!checkBeforeConnecting(r)) return;
  printItems(r.out, "Probando la copia:", r.archive);
  if (!connectToServer(r) || !openArchive(r)) return;
  reportUnprotectedDatabases(r);
  if (!readArchiveList(r.zr, r.password, r.list, r.out)) {
    r.failedChecks = true;
    return;
  }
  r.ok = true;
  int64_t nbak = 0;
  for (const ZipEntry& e : r.zr.entries)
    if (topLevelBackup(e.name)) nbak++;
  reportMissingDatabases(r, nbak);
  if (checkOtherEntries(r)) testBackups(r, nbak);
}

}  // namespace

RestoreTestResult runRestoreTest(const RestoreTestOptions& opts, const Writer& out, const ProgressHook& progress) {
  RestoreTestResult res;
  RestoreRun r(opts, out, progress);
  if (!loadConfiguration(r, res) || !takeRunLock(r, res) || !chooseArchive(r)) return res;
  res.archive = r.archive;
  // Declared in this order so that the test settles before the handler goes.
  InterruptHandler handler(onDecryptingInterrupt);
  SettleOnExit settle;
  testArchive(r);
  if (interruptRequested()) {
    r.out("PRUEBA INTERRUMPIDA: no ha terminado; la copia descifrada se ha borrado.\n");
    return res;
  }
  printVerdict(r);
  recordResult(r, res);
  return res;
}

int cmdRestoreTest(const Args& args) {
  RestoreTestOptions opts;
  FlagSet fs("restaurar-prueba");
  fs.addString("archivo", &opts.archive, "", "copia a probar (por defecto, la más reciente)");
  fs.addBool("integridad", &opts.integrity, false,
             "comprobar además la integridad de la base restaurada (DBCC CHECKDB, tarda más)");
  if (int code = fs.parse(args); code >= 0) return code;
  // Nothing, not even the log, goes into a state directory that others may change.
  if (Err e = checkStateDirectory()) {
    printItems(uiOut, "ERROR:", e);
    return 1;
  }
  // The test goes on without its log file: it reports on the console.
  (void)openLog();
  return runRestoreTest(opts, uiOut, noProgress).exitCode;
}

}  // namespace arcadel
