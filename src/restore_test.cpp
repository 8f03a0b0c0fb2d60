/*
 * Runs the restore test as a command. cmdRestoreTest loads the configuration, takes the run lock,
 * picks the archive and handles its top-level backups one by one, each decrypted to a plain file
 * that RemoveOnExit deletes at the end of its round. The main database goes through
 * restoreAndCompare, which restores, counts and drops; the others are only verified. A failed
 * check clears ok and the loop goes on, while a failure to create or decrypt a file ends the
 * command at once. After the loop the outcome is saved as JSON.
 */
#include "restore_test.h"

#include <chrono>

#include "aeszip.h"
#include "backup.h"
#include "clock.h"
#include "commands.h"
#include "fs.h"
#include "json.h"
#include "options.h"
#include "paths.h"
#include "program.h"
#include "retention.h"
#include "runlock.h"
#include "runlog.h"
#include "secret.h"
#include "state.h"
#include "text.h"
#include "zipfile.h"

namespace arcadel {

// Counted in this order in the copy and in the live database. The names go straight into the SQL
// text, so they must stay plain identifiers, and a table missing on either side fails the test.
const std::vector<std::string> testTables = {"Pacientes", "DCitas", "TtosMed", "Presu", "PresuTto", "PagoCli"};

std::string scratchFileName(size_t i, const std::string& typ) {
  const char* ext = typ == "L" ? ".ldf" : i == 0 ? ".mdf" : ".ndf";
  return format("%s_%d%s", scratchDatabase, i, ext);
}

// @p1 and @p2 are the database name and the backup path, so file i takes numbers 3+2i and 4+2i:
// two files give MOVE @p3 TO @p4, MOVE @p5 TO @p6. The caller must push its parameters in that
// order. There is no REPLACE, so an old scratch database has to be gone first. CHECKSUM also makes
// the restore fail on a backup that holds no checksums.
std::string restoreStatement(size_t files) {
  std::string sql = "RESTORE DATABASE @p1 FROM DISK = @p2 WITH RECOVERY, CHECKSUM";
  for (size_t i = 0; i < files; i++) sql += format(", MOVE @p%d TO @p%d", 3 + 2 * i, 4 + 2 * i);
  return sql;
}

std::string restoreResultPath() { return joinPath(stateDir(), "prueba.json"); }

namespace {

Err countScratch(const Context& ctx, DB& db, int64_t& n) {
  return queryInt(ctx, db, "SELECT COUNT(*) FROM sys.databases WHERE name = @p1", {sqlText(scratchDatabase)}, n);
}

// The file list of a backup, read by column name: servers add columns over
// the versions, and "Size" comes as numeric(20,0).
Err readFileList(const ResultSet& rs, std::vector<file>& files) {
  const char* const names[] = {"LogicalName", "Type", "Size"};
  int index[3];
  for (int i = 0; i < 3; i++)
    if ((index[i] = rs.column(names[i])) < 0)
      return errorf("la lista de archivos de la copia no tiene la columna %s", names[i]);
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

// Removes the decrypted backup on every way out of its test.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) removeFile(path);
  }
};

Err writeResult(const std::string& archive, bool ok) {
  JsonValue j = JsonValue::object();
  j.add("archivo", JsonValue::string(archive));
  j.add("at", JsonValue::string(formatRFC3339(now())));
  j.add("ok", JsonValue::boolean(ok));
  return saveJSON(restoreResultPath(), j);
}

}  // namespace

bool topLevelBackup(const std::string& entry) { return endsWith(toLower(entry), ".bak") && !contains(entry, "/"); }

// Cuts at the last dot only: "Mi.Base.bak" gives "Mi.Base". A name without a dot comes back whole,
// because substr then runs to the end.
std::string databaseOf(const std::string& entry) { return entry.substr(0, entry.rfind('.')); }

std::string decryptedName(const std::string& entry) {
  if (!topLevelBackup(entry) || !validIdent(databaseOf(entry))) return "";
  return "prueba-" + entry;
}

Err dropScratch(const Context& ctx, DB& db, bool* existed) {
  int64_t n = 0;
  if (Err e = countScratch(ctx, db, n)) return e;
  if (existed) *existed = n > 0;
  if (n == 0) return {};
  // SINGLE_USER WITH ROLLBACK IMMEDIATE disconnects other sessions, which would make the DROP
  // fail. A database name cannot be a parameter in these statements, so the constant is formatted
  // into them.
  Err e = execSQL(ctx, db,
                  format("ALTER DATABASE [%[1]s] SET SINGLE_USER WITH ROLLBACK IMMEDIATE; DROP DATABASE [%[1]s];",
                         scratchDatabase));
  // A database left half restored refuses the ALTER and is still dropped by
  // the rest of the batch: what counts is whether it is gone.
  if (e && !countScratch(ctx, db, n) && n == 0) return {};
  return e;
}

// Both paths are opened by the SQL Server service, not by this process, so they must be valid and
// accessible to it. Once the restore has been tried, every return passes through dropScratch,
// which keeps the copy from filling the staging folder.
bool restoreAndCompare(const Context& ctx, DB& db, const std::string& bakPath, const std::string& staging,
                       bool integrity) {
  auto fail = [](const std::string& line) {
    uiOut(line);
    return false;
  };
  // 1. A scratch database left by an interrupted test.
  if (Err e = dropScratch(ctx, db)) return fail(itemsLine("  ERROR borrando una base de prueba anterior:", e));

  // 2. The files of the backup.
  ResultSet rs;
  if (Err e = querySQL(ctx, db, "RESTORE FILELISTONLY FROM DISK = @p1", {sqlText(bakPath)}, rs))
    return fail(itemsLine("  ERROR leyendo la copia:", e));
  std::vector<file> files;
  if (Err e = readFileList(rs, files)) return fail(itemsLine("  ERROR:", e));

  // 3. Room for the restored files, with some to spare.
  uint64_t need = 0;
  // Negative sizes count as zero instead of wrapping to a huge unsigned number. Files of 300 and
  // 100 MB need 400, so with the headroom 912 MB must be free.
  for (const file& f : files) need += f.size > 0 ? uint64_t(f.size) : 0;
  // If the free space cannot be read, the test goes on and leaves it to the restore to fail.
  uint64_t total = 0, freeBytes = 0;
  if (!diskUsage(staging, total, freeBytes) && freeBytes < need + restoreHeadroom)
    return fail(format("  ERROR: no hay espacio para la prueba (hacen falta %s, libres %s)\n",
                       mb(need + restoreHeadroom), mb(freeBytes)));

  // 4-6. The restore under the scratch name, every file moved into the staging folder.
  std::vector<SqlParam> params{sqlText(scratchDatabase), sqlText(bakPath)};
  for (size_t i = 0; i < files.size(); i++) {
    params.push_back(sqlText(files[i].logical));
    params.push_back(sqlText(joinPath(staging, scratchFileName(i, files[i].typ))));
  }
  auto t0 = std::chrono::steady_clock::now();
  if (Err e = execSQL(ctx, db, restoreStatement(files.size()), params)) {
    printItems(uiOut, "  ERROR restaurando a", scratchDatabase, ":", e);
    // A failed restore can leave a half-made database. The drop's own error is not reported, as
    // the restore error is already printed.
    dropScratch(ctx, db);
    return false;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  fprint(uiOut, "  GELITE restaurada como %s en %.0f s\n", scratchDatabase, seconds);

  // 7. Row counts of the copy against the live database, which is only read.
  uiOut("  Comparación de filas (copia / Gesden ahora):\n");
  // Kept apart from sound, and no early return on a difference, so that the remaining tables,
  // CHECKDB and the drop still run.
  bool same = true;
  for (const std::string& table : testTables) {
    int64_t copy = 0, live = 0;
    Err copyErr = queryInt(ctx, db, format("SELECT COUNT_BIG(*) FROM [%s].dbo.[%s]", scratchDatabase, table), {}, copy);
    Err liveErr = queryInt(ctx, db, format("SELECT COUNT_BIG(*) FROM [GELITE].dbo.[%s]", table), {}, live);
    if (copyErr) copy = 0;
    if (liveErr) live = 0;
    std::string mark = "igual";
    // Errors are tested before the numbers: with both counts failed, copy and live are both 0 and
    // would otherwise pass as equal.
    if (copyErr || liveErr) mark = "no se pudo contar";
    else if (copy != live) mark = "DISTINTO (¿cambios desde la copia?)";
    if (mark != "igual") same = false;
    fprint(uiOut, "    %-10s %8d / %-8d %s\n", table, copy, live, mark);
  }

  bool sound = true;
  if (integrity) {
    if (Err e = execSQL(ctx, db, format("DBCC CHECKDB ([%s]) WITH NO_INFOMSGS", scratchDatabase))) {
      fprint(uiOut, "  Integridad (DBCC CHECKDB): ERRORES: %v\n", e);
      sound = false;
    } else {
      uiOut("  Integridad (DBCC CHECKDB): correcta\n");
    }
  }

  // 8.
  if (Err e = dropScratch(ctx, db)) return fail(itemsLine("  ERROR borrando la base de prueba:", e));
  printItems(uiOut, "  Base de prueba", scratchDatabase, "borrada.");
  // Reached only once the scratch database is gone; a failed drop has already failed the test,
  // whatever the counts said. Without integrity, sound stays true.
  return same && sound;
}

int cmdRestoreTest(const Args& args) {
  // 1. Options, log, configuration.
  std::string archive;
  bool integrity = false;
  FlagSet fs("restaurar-prueba");
  fs.addString("archivo", &archive, "", "copia a probar (por defecto, la más reciente)");
  fs.addBool("integridad", &integrity, false,
             "comprobar además la integridad de la base restaurada (DBCC CHECKDB, tarda más)");
  if (int code = fs.parse(args); code >= 0) return code;
  openLog();
  Config cfg;
  if (Err e = loadConfig(cfg)) {
    uiOut(e.text() + "\n");
    return 2;
  }

  // A nightly run deletes the .bak files of the staging folder, and two
  // tests would share the scratch database: one at a time.
  RunLock lock;
  bool busy = false;
  Err lockErr = acquireRunLock(runLockPath(), lock, busy);
  if (busy) {
    uiOut("ERROR: ya hay una copia o una prueba en marcha en este ordenador; vuelve a probar cuando termine.\n");
    return 1;
  }
  // Only a busy lock stops the test; when the lock fails for another reason, the test goes on
  // after this warning.
  if (lockErr) fprint(uiOut, "AVISO: no se pudo proteger la prueba contra una copia simultánea: %v\n", lockErr);

  // 2. The archive.
  if (archive.empty()) {
    std::vector<copyFile> copies;
    if (listCopies(cfg.Dest, copies) || copies.empty()) {
      printItems(uiOut, "No hay copias en", cfg.Dest);
      return 1;
    }
    archive = joinPath(cfg.Dest, copies[0].Name);
  }

  // 3-4.
  std::string password;
  if (Err e = unseal(cfg.ZipPassword, password)) {
    printItems(uiOut, "ERROR:", e);
    return 1;
  }
  // restoreAndCompare begins by dropping scratchDatabase, so a configured database of that name
  // would be deleted. Hence the comparison comes before any connection and ignores letter case.
  for (const std::string& d : cfg.Databases) {
    if (equalFold(d, scratchDatabase)) {
      uiOut("ERROR: la base de prueba coincide con una base real; no se continúa.\n");
      return 1;
    }
  }

  // 5-7. The administrator connection, as the Windows user, and the archive.
  printItems(uiOut, "Probando la copia:", archive);
  Context ctx = background();
  DB db;
  // Connected to master because the scratch database is created and dropped over this connection,
  // which must not be using it.
  if (Err e = openDB(ctx, cfg.Server, "", "", "master", db)) {
    fprint(uiOut, "ERROR: hace falta un usuario de Windows que administre SQL Server (%s): %v\n", errCode(e), e);
    return 1;
  }
  ZipReader zr;
  if (Err e = openZip(archive, zr)) {
    printItems(uiOut, "ERROR abriendo la copia:", e);
    return 1;
  }

  // 8-9. Every database backup at the top of the archive.
  int64_t nbak = 0;
  for (const ZipEntry& e : zr.entries)
    if (topLevelBackup(e.name)) nbak++;
  bool ok = true;
  int64_t done = 0;
  mkdirAll(cfg.Staging, 0700);
  for (const ZipEntry& e : zr.entries) {
    if (!topLevelBackup(e.name)) continue;
    const std::string label = "Probando la copia";
    progress(nbak > 1 ? ofN(label, done + 1, nbak) : label, done, nbak);
    std::string database = databaseOf(e.name);
    // The name comes from the archive: it becomes part of a path only when it
    // is a plain database name.
    std::string plainName = decryptedName(e.name);
    if (plainName.empty()) {
      fprint(uiOut, "  %s: nombre no válido dentro de la copia; no se prueba\n", quote(e.name));
      ok = false;
      done++;
      continue;
    }

    std::string plain = joinPath(cfg.Staging, plainName);
    RemoveOnExit cleanup;
    File out;
    if (Err err = createFile(plain, out)) {
      printItems(uiOut, "ERROR:", err);
      return 1;
    }
    cleanup.path = plain;
    int64_t count = 0;
    Err err = ExtractEncrypted(zr, e, password, [&out](const char* p, size_t n) { return out.write(p, n); }, count);
    // Closed before the error is looked at: a late write error can surface here, and Windows does
    // not normally delete a file that is still open.
    Err closeErr = out.close();
    if (!err) err = closeErr;
    if (err) {
      fprint(uiOut, "ERROR descifrando %s: %v\n", e.name, err);
      return 1;
    }
    fprint(uiOut, "  %s descifrado y descomprimido: %s\n", e.name, mb(count));

    // Only the main database is restored. VERIFYONLY reads the backup and checks its checksums but
    // creates no database, so it needs no room beyond the plain file.
    if (equalFold(database, mainDatabase)) {
      if (!restoreAndCompare(ctx, db, plain, cfg.Staging, integrity)) ok = false;
    } else if (Err ve = execSQL(ctx, db, "RESTORE VERIFYONLY FROM DISK = @p1 WITH CHECKSUM", {sqlText(plain)})) {
      fprint(uiOut, "  %s: VERIFYONLY FALLÓ: %v\n", e.name, ve);
      ok = false;
    } else {
      fprint(uiOut, "  %s: RESTORE VERIFYONLY correcto\n", e.name);
    }
    done++;
  }

  // 10-12.
  progress("Prueba terminada", nbak, nbak);
  // Written for a pass and for a failed check alike; the earlier returns leave the previous result
  // in place.
  writeResult(archive, ok);
  if (ok) {
    uiOut("RESULTADO: la copia se puede restaurar. La base de prueba ya está borrada; Gesden no se ha tocado.\n");
    return 0;
  }
  uiOut("RESULTADO: la prueba de restauración FALLÓ (ver arriba).\n");
  return 1;
}

}  // namespace arcadel
