// The status report ("arcadel estado"): what a technician, or a monitoring
// script by the exit code, looks at to know whether the backups work. It only
// reads: the configuration, the task, "estado.json", the archives and the disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clock.h"
#include "error.h"
#include "ledger.h"
#include "recovery_record.h"
#include "retention.h"
#include "state.h"

namespace arcadel {

// Everything the report shows, read beforehand. An error leaves its part out.
struct StatusFacts {
  Config config;
  bool taskInstalled = false;
  Err statusErr;  // "estado.json" missing, unreadable or not a status record
  Status status;
  Err restoreErr;  // "prueba.json" missing (no test yet), unreadable or damaged
  RestoreResult restore;
  Err copiesErr;                 // the destination folder could not be listed
  std::vector<copyFile> copies;  // newest first
  Err diskErr;                   // the destination volume could not be measured
  uint64_t diskTotal = 0, diskFree = 0;
  // The ledger of the destination, when the nightly run keeps one there, and
  // the destination's files by name, size and time (nothing else is read).
  bool haveLedger = false;
  Ledger ledger;
  Err filesErr;  // the destination's files could not be listed
  std::vector<FileSeen> files;
  // The second folder's files, when its disk is there (secondErr otherwise).
  Err secondErr;
  std::vector<FileSeen> secondFiles;
  // The last recovery, when "recuperacion.json" records one (recoveryErr:
  // the file is there but gives no record), and the safety archives that
  // recoveries left in the destination, newest first.
  bool recoveryRecorded = false;
  Err recoveryErr;
  RecoveryRecord recovery;
  std::vector<copyFile> safetyCopies;
};

struct StatusReport {
  // The first lines: "Todo bien: …", or each problem with what to do.
  std::string verdict;
  std::string text;      // every line after "Arcadel <version>"
  bool problem = false;  // the report ends with the verdict line and exit code 1
};

// Hours from a run's start "YYYY-MM-DDTHH:MM:SS" (local time) to now, with
// fraction, by secondsSinceWallTime (a start in the hour that the clock
// repeats is no start in the future); false when at is not a real time in that form.
bool runAgeHours(const std::string& at, const LocalTime& now, double& hours);

// The report's lines after "Arcadel <version>", as of now.
StatusReport statusReport(const StatusFacts& facts, const LocalTime& now);

// The first line when the configuration cannot be read (err).
std::string notConfiguredVerdict(const Err& err);

// The archives to rely on: those of copies that are present as the ledger
// proved them (all of them without a ledger), and not the archive of a
// failed restore test.
std::vector<copyFile> goodCopies(const StatusFacts& facts);

}  // namespace arcadel
