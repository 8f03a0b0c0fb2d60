#include "restore_steps.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>

#include "aeszip.h"
#include "archive_check.h"
#include "archive_names.h"
#include "crypto.h"
#include "clock.h"
#include "fs.h"
#include "program.h"
#include "text.h"

namespace arcadel {

bool connectAsAdministrator(const Context& ctx, const std::string& server, const std::string& work, DB& db,
                            const Writer& out) {
  if (Err e = openDB(ctx, server, "", "", "master", db)) {
    if (errCode(e) == "login_fallido")
      fprint(out, "ERROR: hace falta un usuario de Windows que administre SQL Server (%s): %v\n", errCode(e), e);
    else fprint(out, "ERROR: no se pudo conectar con SQL Server en %s (%s): %v\n", server, errCode(e), e);
    return false;
  }
  int64_t sysadmin = 0;
  if (Err e = queryInt(ctx, db, sysadminQuery, {}, sysadmin)) {
    fprint(out, "ERROR: no se pudo comprobar si este usuario de Windows administra SQL Server (%s): %v\n", errCode(e),
           e);
    return false;
  }
  if (sysadmin != 1) {
    fprint(out, "ERROR: este usuario de Windows no es administrador (sysadmin) de SQL Server, y %s lo necesita. %s\n",
           work, receptionUserRule);
    return false;
  }
  return true;
}

std::vector<copyFile> copiesUpToNow(const std::string& dest, const std::string& notDoneOne,
                                    const std::string& notDoneMany, const Writer& out) {
  std::vector<copyFile> copies;
  if (listCopies(dest, copies)) return {};
  const LocalTime t = now();
  std::vector<copyFile> later = datedAfter(copies, t);
  if (later.empty()) return copies;
  std::vector<std::string> names;
  for (const copyFile& c : later) names.push_back(c.Name);
  out(later.size() == 1
          ? format("AVISO: 1 copia tiene fecha posterior a ahora (¿reloj adelantado?) y %s: %s\n", notDoneOne, names[0])
          : format("AVISO: %d copias tienen fecha posterior a ahora (¿reloj adelantado?) y %s: %s\n",
                   int64_t(later.size()), notDoneMany, join(names, ", ")));
  return datedUpTo(copies, t);
}

Err readFileList(const ResultSet& rs, std::vector<file>& files) {
  const char* const names[] = {"LogicalName", "Type", "Size"};
  int index[3];
  for (int i = 0; i < 3; i++)
    if ((index[i] = rs.column(names[i])) < 0)
      return newError(format("la lista de archivos de la copia no tiene la columna %s", names[i]));
  size_t logical = size_t(index[0]), typ = size_t(index[1]), size = size_t(index[2]);
  for (const auto& row : rs.rows) {
    file f;
    if (Err e = scanText(row[logical], f.logical)) return e;
    if (Err e = scanText(row[typ], f.typ)) return e;
    if (Err e = scanInt(row[size], f.size)) return e;
    files.push_back(f);
  }
  return {};
}

std::string scratchFileName(size_t i, const std::string& typ) {
  const char* ext = typ == "L" ? ".ldf" : i == 0 ? ".mdf" : ".ndf";
  return format("%s_%d%s", scratchDatabase, i, ext);
}

bool topLevelBackup(const std::string& entry) { return endsWith(toLower(entry), ".bak") && !contains(entry, "/"); }

std::string databaseOf(const std::string& entry) { return entry.substr(0, entry.rfind('.')); }

namespace {

// The folder part of a path written with either separator, without trailing separators.
std::string folderKey(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  while (path.size() > 1 && path.back() == '\\') path.pop_back();
  return path;
}

}  // namespace

bool isScratchFile(const std::string& physicalName, const std::string& staging) {
  std::string path = folderKey(physicalName);
  size_t slash = path.rfind('\\');
  if (slash == std::string::npos || staging.empty()) return false;
  static const std::regex scratchName(std::string(scratchDatabase) + "_[0-9]+\\.(mdf|ldf|ndf)", std::regex::icase);
  // Folders on Windows ignore letter case; the staging folder is the configured one.
  return equalFold(path.substr(0, slash), folderKey(staging)) && std::regex_match(path.substr(slash + 1), scratchName);
}

namespace {

Err countScratch(const Context& ctx, DB& db, int64_t& n) {
  return queryInt(ctx, db, "SELECT COUNT(*) FROM sys.databases WHERE name = @p1", {sqlText(scratchDatabase)}, n);
}

// A database of the scratch name that is not ours (a clinic may have made one)
// must never be dropped: ours has all its files among the scratch files.
Err checkScratchIsOurs(const Context& ctx, DB& db, const std::string& staging) {
  ResultSet rs;
  if (Err e = querySQL(ctx, db, "SELECT physical_name FROM sys.master_files WHERE database_id = DB_ID(@p1)",
                       {sqlText(scratchDatabase)}, rs))
    return e;
  for (const auto& row : rs.rows) {
    std::string path;
    if (row.empty() || scanText(row[0], path)) continue;
    if (!isScratchFile(path, staging))
      return newError(
          format("ya hay una base %s que no es de una prueba de Arcadel (su archivo %s no está en %s); "
                 "no se borra: avisa a tu técnico",
                 scratchDatabase, shownText(path), staging));
  }
  return {};
}

}  // namespace

Err dropScratch(const Context& ctx, DB& db, const std::string& staging, bool* existed) {
  int64_t n = 0;
  if (Err e = countScratch(ctx, db, n)) return e;
  if (existed) *existed = n > 0;
  if (n == 0) return {};
  if (Err e = checkScratchIsOurs(ctx, db, staging)) return e;
  Err e = execSQL(ctx, db,
                  format("ALTER DATABASE [%[1]s] SET SINGLE_USER WITH ROLLBACK IMMEDIATE; DROP DATABASE [%[1]s];",
                         scratchDatabase));
  // A database left half restored refuses the ALTER and is still dropped by
  // the rest of the batch: what counts is whether it is gone.
  if (e && !countScratch(ctx, db, n) && n == 0) return {};
  return e;
}

namespace {

// What an interruption and the command share.
struct Interruption {
  std::atomic<bool> requested{false};
  std::mutex mu;
  std::condition_variable cv;
  bool settled = false;
  std::set<std::string> decrypted;
};
Interruption interruption;
constexpr auto cleanUpTime = std::chrono::seconds(4);

void noteDecryptedFile(const std::string& path, bool there) {
  std::lock_guard<std::mutex> hold(interruption.mu);
  if (there) interruption.decrypted.insert(path);
  else interruption.decrypted.erase(path);
}

}  // namespace

bool onDecryptingInterrupt() {
  interruption.requested = true;
  cancelRunningStatement();
  std::unique_lock<std::mutex> hold(interruption.mu);
  if (interruption.cv.wait_for(hold, cleanUpTime, [] { return interruption.settled; })) return true;
  // Best effort: the next run empties the staging folder again.
  for (const std::string& path : interruption.decrypted) (void)removeFile(path);
  return false;
}

bool interruptRequested() { return interruption.requested; }

SettleOnExit::~SettleOnExit() {
  std::lock_guard<std::mutex> hold(interruption.mu);
  interruption.settled = true;
  interruption.cv.notify_all();
}

RemoveOnExit::~RemoveOnExit() {
  if (path.empty()) return;
  if (Err e = removeFile(path))
    fprint(out, "AVISO: no se pudo borrar la copia descifrada %s (se borrará en la próxima copia): %v\n", path, e);
  noteDecryptedFile(path, false);
}

Err decryptBackup(ZipReader& zr, const ZipEntry& e, const std::string& password, const std::string& path,
                  RemoveOnExit& cleanup, int64_t& count, std::string& sha256, bool* fileFault) {
  bool written = true;
  Sha256 digest;
  if (Err err = digest.init()) return err;
  File out;
  if (Err err = createFile(path, out)) {
    if (fileFault) *fileFault = true;
    return err;
  }
  cleanup.path = path;
  noteDecryptedFile(path, true);
  Err err = ExtractEncrypted(
      zr, e, password,
      [&](const char* p, size_t n) {
        if (interruptRequested()) return newError("interrumpido");
        if (Err d = digest.update(p, n)) return d;
        Err w = out.write(p, n);
        written = !w;
        return w;
      },
      count);
  Err closeErr = out.close();
  if (fileFault) *fileFault = !written || (!err && closeErr);
  if (err || closeErr) return err ? err : closeErr;
  uint8_t sum[Sha256::size];
  if (Err d = digest.final(sum)) return d;
  sha256 = hexLower(sum, sizeof sum);
  return {};
}

bool readArchiveList(ZipReader& zr, const std::string& password, ArchiveList& list, const Writer& out) {
  list = ArchiveList();
  std::string text;
  if (Err e = readManifestText(zr, password, text, list.present)) {
    fprint(out, "ERROR descifrando %s: %v\n", manifestEntryName, e);
    return false;
  }
  Err e;
  if (list.present) e = parseManifest(text, list.manifest);
  if (!e && list.present) e = matchListing(list.manifest, zr);
  if (e) {
    fprint(out, "ERROR: la copia no es la que hizo Arcadel: %v\nNo se ha usado nada de ella.\n", e);
    return false;
  }
  if (list.present) return true;
  // Only archives of earlier versions lack the list; their readme never names it.
  for (const ZipEntry& z : zr.entries) {
    if (z.name != readmeEntryName || z.uncompressedSize > 65536) continue;
    std::string readme;
    int64_t count = 0;
    Sink keep = [&readme](const char* p, size_t n) {
      readme.append(p, n);
      return Err{};
    };
    if (!ExtractEncrypted(zr, z, password, keep, count) && contains(readme, manifestEntryName)) {
      fprint(out,
             "ERROR: a la copia le falta su lista de contenido (%s): alguien la ha quitado.\nNo se ha usado "
             "nada de ella.\n",
             manifestEntryName);
      return false;
    }
  }
  out(olderArchiveLine);
  return true;
}

Err checkBackupIdentity(const Context& ctx, DB& db, const ArchiveList& list, const std::string& entryName,
                        const std::string& plainPath, const std::string& sha256) {
  std::string database = databaseOf(entryName);
  if (list.present) {
    const ManifestEntry* m = manifestEntry(list.manifest, entryName);
    if (!m || m->sha256 != sha256)
      return wrapError(format("%s no es lo que se guardó con ese nombre: ha cambiado o se ha cambiado de nombre",
                              shownText(entryName)),
                       errNotAsWritten);
    if (!m->database.empty() && !equalFold(m->database, database))
      return wrapError(format("%s se guardó como copia de la base %s", shownText(entryName), shownText(m->database)),
                       errNotAsWritten);
  }
  ResultSet rs;
  if (Err e = querySQL(ctx, db, "RESTORE HEADERONLY FROM DISK = @p1", {sqlText(plainPath)}, rs))
    return errorf("no se pudo leer la cabecera de %s: %v", shownText(entryName), e);
  int col = rs.column("DatabaseName");
  std::string inside;
  if (rs.rows.empty() || col < 0 || scanText(rs.rows[0][size_t(col)], inside))
    return errorf("la cabecera de %s no dice de qué base es", shownText(entryName));
  if (!equalFold(trimSpace(inside), database))
    return wrapError(format("%s es en realidad una copia de la base %s", shownText(entryName), shownText(inside)),
                     errNotAsWritten);
  return {};
}

}  // namespace arcadel
