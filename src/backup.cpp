#include "backup.h"

#include "aeszip.h"
#include "archive_check.h"
#include "backup_login.h"
#include "clock.h"
#include "db.h"
#include "folders.h"
#include "fs.h"
#include "paths.h"
#include "program.h"
#include "retention.h"
#include "runlog.h"
#include "secret.h"
#include "text.h"
#include "zipfile.h"

namespace arcadel {

std::string ofN(const std::string& label, int64_t i, int64_t n) { return format("%s (%d de %d)", label, i, n); }

int64_t diskWarnThreshold(int64_t warnPct) { return warnPct < 1 ? 80 : warnPct; }

std::string diskWarning(uint64_t total, uint64_t freeBytes, int64_t warnPct, double& usedPct) {
  usedPct = double(total - freeBytes) * 100.0 / double(total);
  int64_t threshold = diskWarnThreshold(warnPct);
  if (usedPct < double(threshold)) return "";
  return format("el disco de las copias está al %.0f%% (aviso desde el %d%%): libera espacio o cambia la retención",
                usedPct, threshold);
}

bool nearExpressLimit(int64_t bakBytes) { return bakBytes > expressLimitBytes / 5 * 4; }

std::string expressWarning(const std::string& database, int64_t bakBytes) {
  return format("%s ocupa %.1f GB de los 10 GB que admite SQL Server Express: avisad a vuestro técnico.", database,
                double(bakBytes) / double(1ll << 30));
}

std::vector<std::string> expressWarnings(int64_t engineEdition, const std::vector<DBSize>& databases) {
  std::vector<std::string> warnings;
  if (engineEdition != expressEngineEdition) return warnings;
  for (const DBSize& d : databases)
    if (nearExpressLimit(d.RawBytes)) warnings.push_back(expressWarning(d.Name, d.RawBytes));
  return warnings;
}

namespace {

// What a run must undo on every way out: the archive being written, the .bak
// files, the SQL connection.
struct RunCleanup {
  std::string partial;
  std::vector<std::string> baks;
  DB* db = nullptr;
  ~RunCleanup() {
    if (!partial.empty() && pathExists(partial)) removeFile(partial);
    for (const std::string& b : baks) removeFile(b);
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

void appendWarning(Status& st, const std::string& text) {
  std::string part = trimSpace(text);
  if (startsWith(part, "·")) part = trimSpace(part.substr(std::string_view("·").size()));
  if (part.empty()) return;
  st.Warning = st.Warning.empty() ? part : st.Warning + " · " + part;
}

Status runBackup(const Config& cfg) {
  LocalTime t0 = now();
  Status st;
  st.At = formatStatusTime(t0);
  st.Status = "error";
  auto fail = [&](const std::string& msg) {
    st.Error = msg;
    st.Seconds = secondsBetween(t0, now());
    return st;
  };

  std::string loginPassword, zipPassword;
  if (Err e = unseal(cfg.LoginPassword, loginPassword)) return fail(format("credencial: %v", e));
  if (Err e = unseal(cfg.ZipPassword, zipPassword)) return fail(format("contraseña de las copias: %v", e));
  if (zipPassword.empty()) return fail("falta la contraseña de las copias: vuelve a ejecutar configurar");
  Retention rule;
  if (Err e = ParseRetention(cfg.Retention, rule)) return fail(e.text());
  // A staging folder that has to be made again gets what setup gave it: no
  // rights for Users, and the SQL Server service's right to write the .bak files.
  bool stagingMissing = !cfg.Staging.empty() && !pathExists(cfg.Staging);
  for (const std::string& dir : {cfg.Staging, cfg.Dest})
    if (Err e = mkdirAll(dir, 0700)) return fail(format("carpeta %s: %v", dir, e));
  if (stagingMissing) {
    if (Err e = protectStaging(cfg.Staging)) return fail(format("carpeta %s: %v", cfg.Staging, e));
    if (serviceNeedsGrant(cfg.ServiceAccount)) {
      if (Err e = grantModify(cfg.Staging, cfg.ServiceAccount))
        return fail(format("permiso del servicio de SQL Server (%s) sobre %s: %v", cfg.ServiceAccount, cfg.Staging, e));
      logf("  carpeta temporal creada de nuevo, con permiso para el servicio de SQL Server (%s): %s",
           cfg.ServiceAccount, cfg.Staging);
    }
  }

  // All SQL work of a run shares 90 minutes; the task stops the process after two hours.
  Context ctx = withTimeout(background(), 5400);
  DB db;
  RunCleanup cleanup;
  cleanup.db = &db;
  Err connErr = openDB(ctx, cfg.Server, cfg.Login, loginPassword, "master", db);
  // A setup stopped between giving the login a new password and writing its
  // configuration left that password aside: the login may have it now.
  bool pendingUsed = false;
  std::string pending;
  if (connErr && errCode(connErr) == "login_fallido" && !cfg.PendingLoginPassword.empty() &&
      !unseal(cfg.PendingLoginPassword, pending) && !openDB(ctx, cfg.Server, cfg.Login, pending, "master", db)) {
    connErr = {};
    pendingUsed = true;
    logf("  la configuración anterior se interrumpió: se usa la contraseña nueva del usuario de copias");
  }
  if (connErr) return fail(format("no se puede conectar con SQL Server (%s): %v", errCode(connErr), connErr));

  std::string stamp = formatStamp(t0);
  const int64_t n = int64_t(cfg.Databases.size());
  const int64_t steps = n + 2;
  for (int64_t i = 0; i < n; i++) {
    const std::string& name = cfg.Databases[size_t(i)];
    progress(n == 1 ? std::string("Copiando Gesden") : ofN("Copiando Gesden", i + 1, n), i, steps);
    if (!validIdent(name)) return fail(format("nombre de base no válido: %q", name));
    std::string bak = joinPath(cfg.Staging, name + "-" + stamp + ".bak");
    removeFile(bak);
    cleanup.baks.push_back(bak);
    logf("  BACKUP %s...", name);
    if (Err e = execSQL(ctx, db,
                        "BACKUP DATABASE @p1 TO DISK = @p2 WITH COPY_ONLY, CHECKSUM, INIT, FORMAT, NAME = N'Arcadel "
                        "(COPY_ONLY)'",
                        {sqlText(name), sqlText(bak)}))
      return fail(format("BACKUP %s (%s): %v", name, errCode(e), e));
    FileInfo info;
    if (Err e = statPath(bak, info)) return fail(format("la copia de %s no aparece en %s: %v", name, cfg.Staging, e));
    if (info.size == 0) return fail(format("la copia de %s está vacía", name));
    logf("  BACKUP %s ok (%s)", name, mb(info.size));
    st.RawBytes += info.size;
    st.Databases.push_back(DBSize{name, info.size, 0});
  }
  // Recorded now, so that a run that fails later still tells.
  int64_t edition = engineEdition(ctx, db);
  st.SqlExpress = edition == expressEngineEdition;
  std::vector<std::string> sizeWarnings = expressWarnings(edition, st.Databases);
  for (const std::string& w : sizeWarnings) appendWarning(st, w);

  progress("Comprimiendo y cifrando", n, steps);
  std::string archiveName = copyFileName(t0);
  std::string partial = joinPath(cfg.Staging, archiveName + ".partial");
  // Declared after the clean-up, so the archive is closed before it is removed.
  File out;
  if (Err e = createFile(partial, out, 0666)) return fail(e.text());
  cleanup.partial = partial;
  ZipWriter zw;
  if (Err e = zipCreate(out, zw)) return fail(e.text());
  for (size_t j = 0; j < cleanup.baks.size(); j++) {
    int64_t raw = 0, stored = 0;
    if (Err e = AddEncrypted(zw, st.Databases[j].Name + ".bak", cleanup.baks[j], cfg.Staging, zipPassword, t0, raw,
                             stored))
      return fail(format("comprimir %s: %v", st.Databases[j].Name, e));
    st.Databases[j].ZipBytes = stored;
  }
  std::vector<std::string> folderEntries;
  if (!cfg.Folders.empty()) {
    if (Err e = addFolders(zw, cfg.Folders, {cfg.Staging, cfg.Dest}, cfg.Staging, zipPassword, t0, st.Folders, folderEntries))
      return fail(format("carpetas: %v", e));
    for (const FolderStat& f : st.Folders) {
      st.RawBytes += f.RawBytes;
      logf("  carpeta %s: %d archivos, %s", f.Path, f.Files, mb(f.RawBytes));
      if (f.Skipped > 0)
        appendWarning(st, format("%d archivos de %s no se pudieron leer (¿abiertos?)", f.Skipped, f.Path));
    }
  }
  if (Err e = AddEncryptedBytes(zw, "LEEME.txt", manifest(st, t0), cfg.Staging, zipPassword, t0))
    return fail(e.text());
  if (Err e = zipClose(zw)) return fail(e.text());
  // On the disk before it is moved and checked: a power cut must not leave a
  // partial archive under a name that a later run trusts.
  if (Err e = out.sync()) return fail(e.text());
  out.close();

  // The .bak files are not needed any more once they are inside the archive.
  for (const std::string& b : cleanup.baks) removeFile(b);
  cleanup.baks.clear();
  // The archive takes its final name only once it has been read back there, so
  // that an archive that fails its check never replaces an earlier one of the
  // same minute, nor counts as an archive for retention.
  std::string finalPath = joinPath(cfg.Dest, archiveName);
  std::string unchecked = uncheckedName(finalPath);
  if (Err e = moveFile(partial, unchecked)) return fail(format("copiar a %s: %v", cfg.Dest, e));
  FileInfo info;
  if (!statPath(unchecked, info)) st.ZipBytes = info.size;
  st.File = unchecked;

  progress("Comprobando que se abre", n + 1, steps);
  if (Err e = verifyZip(unchecked, zipPassword, cfg.Databases, folderEntries)) {
    std::string failed = failedCheckName(finalPath);
    if (!renameReplace(unchecked, failed)) {
      st.File = failed;
      syncDir(cfg.Dest);
    }
    return fail(format("la copia escrita no se puede leer: %v", e));
  }
  st.Verified = true;
  if (Err e = renameReplace(unchecked, finalPath)) return fail(format("copiar a %s: %v", cfg.Dest, e));
  syncDir(cfg.Dest);
  st.File = finalPath;

  if (Err pruneErr = prune(cfg.Dest, rule, t0, st.Deleted)) return fail(format("retención: %v", pruneErr));
  std::vector<copyFile> copies;
  if (!listCopies(cfg.Dest, copies)) st.Copies = int64_t(copies.size());

  uint64_t total = 0, freeBytes = 0;
  if (!diskUsage(cfg.Dest, total, freeBytes) && total > 0) {
    std::string warning = diskWarning(total, freeBytes, cfg.WarnPct, st.DestUsedPct);
    // The disk warning replaces the folder warnings, not the size limit's.
    if (!warning.empty()) {
      st.Warning = warning;
      for (const std::string& w : sizeWarnings) appendWarning(st, w);
    }
  }
  if (std::vector<copyFile> later = datedAfter(copies, t0); !later.empty()) {
    std::vector<std::string> names;
    for (const copyFile& c : later) names.push_back(c.Name);
    appendWarning(st, later.size() == 1
                          ? format("1 copia tiene fecha posterior a esta (¿reloj adelantado?); la retención no la "
                                   "borra ni la cuenta: %s",
                                   names[0])
                          : format("%d copias tienen fecha posterior a esta (¿reloj adelantado?); la retención no las "
                                   "borra ni las cuenta: %s",
                                   int64_t(later.size()), join(names, ", ")));
  }

  if (pendingUsed) appendWarning(st, "la última configuración no terminó: vuelve a ejecutar «arcadel configurar»");
  st.Status = "ok";
  st.Seconds = secondsBetween(t0, now());
  progress("Copia hecha", steps, steps);
  return st;
}

}  // namespace arcadel
