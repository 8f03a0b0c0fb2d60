#include "backup.h"

#include <algorithm>
#include <chrono>

#include "aeszip.h"
#include "archive_check.h"
#include "archive_names.h"
#include "archive_writer.h"
#include "backup_login.h"
#include "clock.h"
#include "db.h"
#include "ledger.h"
#include "layout.h"
#include "recheck.h"
#include "folders.h"
#include "fs.h"
#include "paths.h"
#include "program.h"
#include "retention.h"
#include "runlog.h"
#include "second_copy.h"
#include "secret.h"
#include "server_version.h"
#include "text.h"
#include "warnings.h"

namespace arcadel {

namespace {

// SQL Server's "Database '%s' does not exist."
constexpr int databaseDoesNotExist = 911;
// "Write on ... failed": the system's own error follows in the text.
constexpr int backupWriteFailed = 3202;

std::string missingDatabasesError(const std::vector<std::string>& missing) {
  return format(
      "%s ya no %s en SQL Server (¿borrada o con otro nombre?) y no entra en la copia; las demás bases se "
      "han copiado. Abre el instalador otra vez (o «arcadel configurar») para quitarla de las copias.",
      join(missing, ", "), missing.size() == 1 ? "está" : "están");
}

// The nightly task is stopped after two hours: tonight's reading back of old
// archives ends well before.
constexpr auto rereadDeadline = std::chrono::minutes(110);

// What a run must undo on every way out besides the archive being written:
// the .bak files, the SQL connection.
struct RunCleanup {
  std::vector<std::string> baks;
  DB* db = nullptr;
  // Best effort: what cannot go now goes with the next run's clean-up of the staging folder.
  ~RunCleanup() {
    for (const std::string& b : baks) (void)removeFile(b);
    if (db) db->close();
  }
};

// The server's engine edition, to know whether Express's size limit applies.
// It is only information: a server that does not answer costs the run nothing.
int64_t engineEdition(const Context& ctx, DB& db) {
  int64_t edition = 0;
  if (Err e = queryInt(ctx, db, "SELECT CAST(SERVERPROPERTY('EngineEdition') AS int)", {}, edition)) {
    logf("  no se pudo saber la edición de SQL Server: %v", e);
    return 0;
  }
  return edition;
}

}  // namespace

namespace {

// What one run works with, step by step.
struct BackupRun {
  BackupRun(const Config& c, const ProgressHook& p) : cfg(c), progress(p) {
    st.At = formatStatusTime(t0);
    st.Status = "error";
    cleanup.db = &db;
  }
  const Config& cfg;
  const ProgressHook& progress;
  LocalTime t0 = now();
  Status st;
  std::string loginPassword, zipPassword;
  Retention rule;
  // All SQL work of a run shares 90 minutes; the task stops the process after two hours.
  Context ctx = withTimeout(background(), 5400);
  DB db;
  RunCleanup cleanup;
  ArchiveWriter archive;
  bool pendingUsed = false;
  std::vector<std::string> sizeWarnings;           // and the other warnings a full disk does not replace
  std::vector<std::string> missing;                // configured databases the server no longer has
  std::vector<std::vector<TableRows>> backupRows;  // per database backed up: the rows counted around it
  std::vector<EntryWritten> folderEntries;
  std::vector<std::string> backupEnded;  // per database, when its BACKUP returned
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  double readSpeed = 0;  // tonight's read-back, bytes a second
  Ledger ledger;
  NightlyLook look;
  std::vector<std::string> ledgerWarnings;
  int64_t steps = 0;

  int64_t databases() const { return int64_t(cfg.Databases.size()); }
  NoRoom noRoom = NoRoom::None;
  bool fail(const std::string& msg) {
    st.Error = msg;
    return false;
  }
  // A failure of writing into folder: a full disk there is told apart.
  bool failWriting(NoRoom folder, const Err& e, const std::string& msg) {
    if (isDiskFull(e)) noRoom = folder;
    return fail(msg);
  }
};

bool readSecrets(BackupRun& r) {
  if (Err e = unseal(r.cfg.LoginPassword, r.loginPassword)) return r.fail(format("credencial: %v", e));
  if (Err e = unseal(r.cfg.ZipPassword, r.zipPassword)) return r.fail(format("contraseña de las copias: %v", e));
  if (r.zipPassword.empty()) return r.fail("falta la contraseña de las copias: vuelve a ejecutar configurar");
  if (Err e = ParseRetention(r.cfg.Retention, r.rule)) return r.fail(e.text());
  return true;
}

// A staging folder that has to be made again gets what setup gave it: no
// rights for Users, and the SQL Server service's right to write the .bak files.
bool prepareFolders(BackupRun& r) {
  const Config& cfg = r.cfg;
  if (Err e = remakeStaging(cfg.Staging, cfg.ServiceAccount)) return r.fail(e.text());
  for (const std::string& dir : {cfg.Staging, cfg.Dest})
    if (Err e = mkdirAll(dir, 0700)) return r.fail(format("carpeta %s: %v", dir, e));
  return true;
}

// A setup stopped between giving the login a new password and writing its
// configuration left that password aside: the login may have it now.
bool connectAsBackupLogin(BackupRun& r) {
  const Config& cfg = r.cfg;
  Err connErr = openDB(r.ctx, cfg.Server, cfg.Login, r.loginPassword, "master", r.db);
  std::string pending;
  if (connErr && errCode(connErr) == "login_fallido" && !cfg.PendingLoginPassword.empty() &&
      !unseal(cfg.PendingLoginPassword, pending) && !openDB(r.ctx, cfg.Server, cfg.Login, pending, "master", r.db)) {
    connErr = {};
    r.pendingUsed = true;
    logf("  la configuración anterior se interrumpió: se usa la contraseña nueva del usuario de copias");
  }
  if (connErr) return r.fail(format("no se puede conectar con SQL Server (%s): %v", errCode(connErr), connErr));
  return true;
}

// The databases of the server that the configuration does not name: every
// night, so that one added after setup never goes unprotected without a word.
void noteUnprotectedDatabases(BackupRun& r) {
  std::vector<std::string> names;
  if (Err e = userDatabases(r.ctx, r.db, names)) {
    logf("  no se pudo saber qué bases tiene SQL Server: %v", e);
    return;
  }
  for (const std::string& name : unprotectedDatabases(r.cfg.Databases, names)) {
    r.st.Unprotected.push_back(name);
    r.sizeWarnings.push_back(unprotectedWarning(name));
    appendWarning(r.st, unprotectedWarning(name));
  }
}

// The rows of the main database's tables as SQL Server's partition figures
// give them: read-only, and without reading the tables. A table the login
// cannot count is left out; nothing here fails the run.
std::vector<TableRows> countRows(BackupRun& r, const std::string& database) {
  std::vector<TableRows> rows;
  for (const std::string& table : testTables) {
    ResultSet rs;
    Err e = querySQL(r.ctx, r.db,
                     format("SELECT SUM(row_count) FROM [%s].sys.dm_db_partition_stats WHERE object_id = "
                            "OBJECT_ID(@p1) AND index_id < 2",
                            database),
                     {sqlText(format("%s.dbo.%s", database, table))}, rs);
    if (e) {
      logf("  no se pudieron contar las filas de %s (la prueba de restauración comparará con Gesden): %v", database, e);
      return {};
    }
    int64_t n = 0;
    if (rs.rows.empty() || rs.rows[0].empty() || rs.rows[0][0].null || scanInt(rs.rows[0][0], n)) continue;
    rows.push_back({table, n, n});
  }
  return rows;
}

// Rows counted before and after the backup: what the backup holds lies between.
std::vector<TableRows> aroundBackup(const std::vector<TableRows>& before, const std::vector<TableRows>& after) {
  std::vector<TableRows> rows;
  for (const TableRows& b : before)
    for (const TableRows& a : after)
      if (a.table == b.table) rows.push_back({b.table, b.before, a.after});
  return rows;
}

bool backupDatabases(BackupRun& r) {
  const Config& cfg = r.cfg;
  std::string stamp = formatStamp(r.t0);
  const int64_t n = r.databases();
  for (int64_t i = 0; i < n; i++) {
    const std::string& name = cfg.Databases[size_t(i)];
    r.progress(n == 1 ? std::string("Copiando Gesden") : ofN("Copiando Gesden", i + 1, n), i, r.steps);
    if (!validIdent(name)) return r.fail(format("nombre de base no válido: %q", name));
    std::string bak = joinPath(cfg.Staging, name + "-" + stamp + ".bak");
    // A leftover of that name is replaced by the backup in any case.
    (void)removeFile(bak);
    bool main = equalFold(name, mainDatabase);
    std::vector<TableRows> before = main ? countRows(r, name) : std::vector<TableRows>{};
    logf("  BACKUP %s...", name);
    if (Err e = execSQL(r.ctx, r.db,
                        "BACKUP DATABASE @p1 TO DISK = @p2 WITH COPY_ONLY, CHECKSUM, INIT, FORMAT, NAME = N'Arcadel "
                        "(COPY_ONLY)'",
                        {sqlText(name), sqlText(bak)})) {
      // A database dropped or renamed since setup costs only itself.
      if (serverErrorNumber(e) == databaseDoesNotExist) {
        logf("  BACKUP %s: la base ya no está en SQL Server", name);
        r.missing.push_back(name);
        continue;
      }
      r.cleanup.baks.push_back(bak);
      // SQL Server's "Write on ... failed" with the system's "not enough space" (error 112).
      std::vector<int> numbers = serverErrorNumbers(e);
      if (std::find(numbers.begin(), numbers.end(), backupWriteFailed) != numbers.end() &&
          e.text().find("112(") != std::string::npos)
        r.noRoom = NoRoom::Staging;
      return r.fail(format("BACKUP %s (%s): %v", name, errCode(e), e));
    }
    r.cleanup.baks.push_back(bak);
    FileInfo info;
    if (Err e = statPath(bak, info)) return r.fail(format("la copia de %s no aparece en %s: %v", name, cfg.Staging, e));
    if (info.size == 0) return r.fail(format("la copia de %s está vacía", name));
    r.backupEnded.push_back(formatStatusTime(now()));
    r.backupRows.push_back(main ? aroundBackup(before, countRows(r, name)) : std::vector<TableRows>{});
    logf("  BACKUP %s ok (%s)", name, mb(info.size));
    r.st.RawBytes += info.size;
    r.st.Databases.push_back(DBSize{name, info.size, 0});
  }
  if (!r.missing.empty() && r.st.Databases.empty()) return r.fail(missingDatabasesError(r.missing));
  return true;
}

// The size of a database's data files (sys.database_files counts 8 KB pages),
// which any user of the database may read; 0 when it cannot be told.
int64_t dataFileBytes(BackupRun& r, const std::string& database) {
  int64_t pages = 0;
  if (Err e = queryInt(r.ctx, r.db,
                       format("SELECT SUM(CAST(size AS bigint)) FROM [%s].sys.database_files WHERE type = 0", database),
                       {}, pages)) {
    logf("  no se pudo medir %s: %v", database, e);
    return 0;
  }
  return pages * 8192;
}

// Recorded as soon as the sizes are known, so that a run that fails later still tells.
void noteSizeLimit(BackupRun& r) {
  int64_t edition = engineEdition(r.ctx, r.db);
  r.st.SqlExpress = edition == expressEngineEdition;
  if (!r.st.SqlExpress) return;
  // The limit counts the data files, and differs between versions.
  ServerVersion version;
  r.st.ExpressLimit = serverVersion(r.ctx, r.db, version) ? usualExpressLimitBytes : expressLimitBytes(version);
  for (DBSize& d : r.st.Databases) d.DataBytes = dataFileBytes(r, d.Name);
  for (const std::string& w : expressWarnings(edition, r.st.Databases, r.st.ExpressLimit)) {
    r.sizeWarnings.push_back(w);
    appendWarning(r.st, w);
  }
}

bool addIncludedFolders(BackupRun& r) {
  const Config& cfg = r.cfg;
  if (cfg.Folders.empty()) return true;
  if (Err e = addFolders(r.archive.zw, cfg.Folders, {cfg.Staging, cfg.Dest}, cfg.Staging, r.zipPassword, r.t0,
                         r.st.Folders, r.folderEntries))
    return r.fail(format("carpetas: %v", e));
  listEntries(r.archive, r.folderEntries);
  for (const FolderStat& f : r.st.Folders) {
    r.st.RawBytes += f.RawBytes;
    logf("  carpeta %s: %d archivos, %s", f.Path, f.Files, mb(f.RawBytes));
    if (f.Skipped > 0)
      appendWarning(r.st, format("%d archivos de %s no se pudieron leer (¿abiertos?)", f.Skipped, f.Path));
  }
  return true;
}

bool packArchive(BackupRun& r) {
  r.progress("Comprimiendo y cifrando", r.databases(), r.steps);
  if (Err e = startArchive(r.archive, r.cfg.Staging, copyFileName(r.t0), r.zipPassword, r.t0))
    return r.failWriting(NoRoom::Staging, e, e.text());
  for (size_t j = 0; j < r.cleanup.baks.size(); j++) {
    EntryWritten written;
    if (Err e = addBackupEntry(r.archive, r.st.Databases[j].Name, r.cleanup.baks[j], r.backupEnded[j], r.backupRows[j],
                               written))
      return r.failWriting(NoRoom::Staging, e, format("comprimir %s: %v", r.st.Databases[j].Name, e));
    r.st.Databases[j].ZipBytes = written.stored;
  }
  if (!addIncludedFolders(r)) return false;
  if (Err e = addTextEntry(r.archive, readmeEntryName, manifest(r.st, r.t0)))
    return r.failWriting(NoRoom::Staging, e, e.text());
  if (Err e = finishArchive(r.archive)) return r.failWriting(NoRoom::Staging, e, e.text());
  // The .bak files are not needed any more once they are inside the archive;
  // one that cannot go now goes with the next run's clean-up.
  for (const std::string& b : r.cleanup.baks) (void)removeFile(b);
  r.cleanup.baks.clear();
  return true;
}

// The archive takes its final name only once it has been read back there, so
// that an archive that fails its check never replaces an earlier one of the
// same minute, nor counts as an archive for retention.
bool moveAndCheck(BackupRun& r) {
  const Config& cfg = r.cfg;
  if (Err e = placeArchive(r.archive, cfg.Dest))
    return r.failWriting(NoRoom::Destination, e, format("copiar a %s: %v", cfg.Dest, e));
  FileInfo info;
  if (!statPath(r.archive.path, info)) r.st.ZipBytes = info.size;
  r.st.File = r.archive.path;

  r.progress("Comprobando que se abre", r.databases() + 1, r.steps);
  auto checkStart = std::chrono::steady_clock::now();
  std::vector<std::string> backedUp;
  for (const DBSize& d : r.st.Databases) backedUp.push_back(d.Name);
  if (Err e = checkArchive(r.archive, backedUp, entryNames(r.folderEntries))) {
    r.st.File = r.archive.path;
    return r.fail(format("la copia escrita no se puede leer: %v", e));
  }
  r.st.Verified = true;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - checkStart).count();
  if (seconds > 0) r.readSpeed = double(r.st.ZipBytes) / seconds;
  if (Err e = nameArchive(r.archive)) return r.fail(format("copiar a %s: %v", cfg.Dest, e));
  r.st.File = r.archive.path;
  return true;
}

LedgerEntry withDatabases(LedgerEntry e, const std::vector<DBSize>& databases) {
  for (const DBSize& d : databases) e.Databases.push_back(d.Name);
  return e;
}

// Tonight's archive into the ledger, and tonight's look at every other: what
// changed or went since it was proved stays in the warning until a technician
// takes note, but is no failure of tonight's backup.
void keepTheLedger(BackupRun& r) {
  const Config& cfg = r.cfg;
  std::string note;
  r.ledger = ledgerFor(cfg.Dest, note);
  if (!note.empty()) logf("  AVISO: %s", note);
  std::string tonight = r.archive.name;
  LedgerEntry e;
  if (Err err = provedEntry(cfg.Dest, tonight, e))
    logf("  AVISO: la copia de esta noche no se pudo anotar en el historial de las copias: %v", err);
  else recordArchive(r.ledger, withDatabases(e, r.st.Databases));
  RereadBudget budget{r.started + rereadDeadline, r.readSpeed};
  r.look = lookAtArchives(r.ledger, cfg.Dest, r.zipPassword, tonight, budget);
  r.ledgerWarnings = problemTexts(r.look.problems);
  if (Err err = saveLedger(r.ledger))
    logf("  AVISO: no se pudo guardar el historial de las copias %s: %v", ledgerPath(), err);
}

// Old archives pruned, then what the destination holds now and how full its disk is.
bool pruneAndMeasure(BackupRun& r) {
  const Config& cfg = r.cfg;
  Err pruneErr =
      prune(cfg.Dest, r.rule, r.t0, r.st.Deleted, r.look.leaveAlone, lastCopyOfEachDatabase(r.ledger, r.archive.name));
  if (!r.st.Deleted.empty()) {
    // A synchronised cloud folder keeps them a while longer: they count there.
    rememberDeleted(r.ledger, r.st.Deleted, formatStatusTime(now()));
    forgetArchives(r.ledger, r.st.Deleted);
    if (Err e = saveLedger(r.ledger))
      logf("  AVISO: no se pudo guardar el historial de las copias %s: %v", ledgerPath(), e);
  }
  if (pruneErr) return r.fail(format("retención: %v", pruneErr));
  std::vector<copyFile> copies;
  // An archive that is not proved, or failed its check, is no good copy.
  if (!listCopies(cfg.Dest, copies)) r.st.Copies = int64_t(withoutNames(copies, r.look.leaveAlone).size());
  uint64_t total = 0, freeBytes = 0;
  if (!diskUsage(cfg.Dest, total, freeBytes) && total > 0) {
    std::string warning = diskWarning(total, freeBytes, cfg.WarnPct, r.st.DestUsedPct);
    // The disk warning replaces the folder warnings, not the size limit's.
    if (!warning.empty()) {
      r.st.Warning = warning;
      for (const std::string& w : r.sizeWarnings) appendWarning(r.st, w);
    }
  }
  for (const std::string& w : r.ledgerWarnings) appendWarning(r.st, w);
  if (std::vector<copyFile> later = datedAfter(copies, r.t0); !later.empty()) {
    std::vector<std::string> names;
    for (const copyFile& c : later) names.push_back(c.Name);
    appendWarning(r.st, later.size() == 1
                            ? format("1 copia tiene fecha posterior a esta (¿reloj adelantado?); la retención no la "
                                     "borra ni la cuenta: %s",
                                     names[0])
                            : format("%d copias tienen fecha posterior a esta (¿reloj adelantado?); la retención no "
                                     "las borra ni las cuenta: %s",
                                     int64_t(later.size()), join(names, ", ")));
  }
  return true;
}

// Tonight's verified archive to the second folder, out of reach of what
// reaches the destination; an absent disk is no failure of the night.
void copyToSecondFolder(BackupRun& r) {
  if (r.cfg.SecondDest.empty() || r.archive.stage != ArchiveStage::Named) return;
  r.progress("Segunda copia", r.databases() + 1, r.steps);
  std::vector<std::string> databases;
  for (const DBSize& d : r.st.Databases) databases.push_back(d.Name);
  RereadBudget budget{r.started + rereadDeadline, r.readSpeed};
  SecondCopy sc = copyToSecond(r.cfg, r.ledger, r.archive.name, databases, r.zipPassword, r.rule, budget);
  recordSecondCopy(r.st, sc, nullptr);
  if (Err e = saveLedger(r.ledger))
    logf("  AVISO: no se pudo guardar el historial de las copias %s: %v", ledgerPath(), e);
}

}  // namespace

namespace {

Status runSteps(BackupRun& r) {
  const ProgressHook& progress = r.progress;
  r.steps = r.databases() + 2;
  bool ok = readSecrets(r) && prepareFolders(r) && connectAsBackupLogin(r);
  if (ok) noteUnprotectedDatabases(r);
  ok = ok && backupDatabases(r);
  if (ok) noteSizeLimit(r);
  ok = ok && packArchive(r) && moveAndCheck(r);
  if (ok) keepTheLedger(r);
  ok = ok && pruneAndMeasure(r);
  // A good archive goes to the second folder even when retention failed.
  if (r.st.Verified) copyToSecondFolder(r);
  r.st.Seconds = secondsBetween(r.t0, now());
  if (!ok) return r.st;
  if (r.pendingUsed) appendWarning(r.st, "la última configuración no terminó: vuelve a ejecutar «arcadel configurar»");
  // The others are backed up, packed, verified and kept; the night still fails, so monitoring tells.
  if (!r.missing.empty()) {
    r.st.Error = missingDatabasesError(r.missing);
    return r.st;
  }
  r.st.Status = "ok";
  progress("Copia hecha", r.steps, r.steps);
  return r.st;
}

}  // namespace

Status runBackup(const Config& cfg, const ProgressHook& progress, NoRoom* noRoom) {
  BackupRun r(cfg, progress);
  Status st = runSteps(r);
  if (noRoom) *noRoom = r.noRoom;
  return st;
}

}  // namespace arcadel
