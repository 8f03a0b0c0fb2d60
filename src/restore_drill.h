// The restore test: every database backup of an archive decrypted into the
// staging folder and checked by SQL Server; the main database restored under
// a scratch name beside the live one, its row counts compared with the live
// database, and the scratch database dropped again. The live database is
// only ever read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive_manifest.h"
#include "db.h"
#include "error.h"
#include "program.h"
#include "restore_steps.h"

namespace arcadel {

// Room that must stay free on the staging volume besides the restored files.
inline constexpr uint64_t restoreHeadroom = 512ull << 20;

// The RESTORE statement with one MOVE clause per file.
std::string restoreStatement(size_t files);

// The file name in the staging folder that a backup entry is decrypted to
// ("prueba-" and the entry's name), or "" when the entry's name is not a plain
// database name: names come from the archive, and nothing is written for those.
std::string decryptedName(const std::string& entry);
// The configured databases that have no backup among the archive's entries.
std::vector<std::string> missingDatabases(const std::vector<std::string>& configured,
                                          const std::vector<std::string>& entries);

// A server time as the drivers give it ("2026-03-07 00:30:12.347"), as a key
// that sorts in time order ("20260307003012347"); empty when it is not one.
std::string serverTimeKey(const std::string& text);

// How a table's rows in the restored copy compare with the live database.
enum class RowCheck { Same, ChangedSince, Different, CopyEmpty, Unreadable, NoEvidence, NotAsCounted };
// Whether SQL Server saw the live table written after the backup: it cannot
// say once its usage figures started afresh (a restart of the service, a
// database closed by AUTO_CLOSE).
enum class LiveChange { Since, NotSince, Unknown };
// Without the counts of the night: the copy against the live table.
RowCheck compareRows(bool counted, int64_t copy, int64_t live, LiveChange change);
// With the rows counted just before and just after the backup: the copy must
// hold a number between them, whatever Gesden did since (live: the table now,
// shown beside it; -1 when it could not be counted).
RowCheck compareWithCount(bool counted, int64_t copy, int64_t live, const TableRows& count);
// The mark printed after the counts; failsTest when it counts against the archive.
std::string rowCheckMark(RowCheck c);
bool failsTest(RowCheck c);

// Restores the decrypted main backup as the scratch database, compares the row
// counts with the live database and drops the scratch database; with integrity
// also runs DBCC CHECKDB on it. Writes its own messages to out; true when
// everything passed.
// counts: the rows the nightly run counted around the backup, when its list
// of contents has them (otherwise the live tables are the comparison).
// NotDone: this computer stood in the way (no room for the restore), which
// says nothing of the archive.
enum class Compared { Passed, Failed, NotDone };
Compared restoreAndCompare(const Context& ctx, DB& db, const std::string& bakPath, const std::string& staging,
                           bool integrity, const std::vector<TableRows>& counts, const Writer& out);

struct RestoreTestOptions {
  std::string archive;     // empty: the newest archive of the destination folder
  bool integrity = false;  // also DBCC CHECKDB on the restored copy
};

struct RestoreTestResult {
  int exitCode = 1;     // 0 passed; 2 no configuration; 1 anything else
  bool passed = false;  // every check of the archive passed
  bool busy = false;    // a backup or another test held the run lock: nothing was done
  std::string archive;  // the archive chosen, empty when there was none
};

// The restore test, as the command and the installer run it: messages to out,
// steps to progress.
RestoreTestResult runRestoreTest(const RestoreTestOptions& opts, const Writer& out, const ProgressHook& progress);

}  // namespace arcadel
