// The restore test: every database backup of an archive decrypted into the
// staging folder and checked by SQL Server; the main database restored under
// a scratch name beside the live one, its row counts compared with the live
// database, and the scratch database dropped again. The live database is
// only ever read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db.h"
#include "error.h"

namespace arcadel {

// The scratch database; it exists only while a restore test runs.
inline constexpr const char* scratchDatabase = "GELITE_PRUEBA_COPIA";
// The database that is restored and compared; every other one is verified only.
inline constexpr const char* mainDatabase = "GELITE";
// The tables whose rows are counted in both databases, in this order.
extern const std::vector<std::string> testTables;

// One row of a backup's file list.
struct file {
  std::string logical;
  std::string typ;  // "L" for a log file
  int64_t size = 0;
};

// Room that must stay free on the staging volume besides the restored files.
inline constexpr uint64_t restoreHeadroom = 512ull << 20;

// "GELITE_PRUEBA_COPIA_0.mdf", "..._1.ldf", "..._2.ndf": the scratch data file
// of the file at position i of the backup's list.
std::string scratchFileName(size_t i, const std::string& typ);
// The RESTORE statement with one MOVE clause per file.
std::string restoreStatement(size_t files);

// Whether an archive entry is a database backup at the top of the archive
// ("*.bak" in any letter case, no folder).
bool topLevelBackup(const std::string& entry);
// The database of a backup entry: its name without the extension.
std::string databaseOf(const std::string& entry);
// The file name in the staging folder that a backup entry is decrypted to
// ("prueba-" and the entry's name), or "" when the entry's name is not a plain
// database name: names come from the archive, and nothing is written for those.
std::string decryptedName(const std::string& entry);

// Drops the scratch database when it exists; existed, when given, tells whether it did.
Err dropScratch(const Context& ctx, DB& db, bool* existed = nullptr);

// Restores the decrypted main backup as the scratch database, compares the row
// counts with the live database and drops the scratch database; with integrity
// also runs DBCC CHECKDB on it. Writes its own messages to uiOut; true when
// everything passed.
bool restoreAndCompare(const Context& ctx, DB& db, const std::string& bakPath, const std::string& staging,
                       bool integrity = false);

// The result file "prueba.json" in the state directory.
std::string restoreResultPath();

}  // namespace arcadel
