// One complete backup run: from the configuration to a filled Status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "program.h"
#include "state.h"

namespace arcadel {

// Backs up every configured database, packs the encrypted archive, moves it
// into the destination, reads it back, prunes old archives and measures the
// disk. Never fails as a call: the outcome is the Status.
Status runBackup(const Config& cfg, const ProgressHook& progress);

// What the nightly run did, for a caller that shows it (the installer).
struct NightlyResult {
  int exitCode = 1;     // 0 a good backup recorded; 2 no configuration; 1 anything else
  bool ran = false;     // a backup ran and status is its record
  bool busy = false;    // another backup or a restore test held the run lock
  Status status;
  std::string failure;  // why it failed, in the words of the log
};

// The nightly run, as the task and the installer run it: the log, the lock,
// the status marker, the clean-up of leftovers, the backup and its record.
NightlyResult runNightly(const ProgressHook& progress);

// Adds one warning to the run's record, joined to the earlier ones by " · "
// (a separator that text starts with is dropped, so there is never an empty part).
void appendWarning(Status& st, const std::string& text);

// "%s (%d de %d)"
std::string ofN(const std::string& label, int64_t i, int64_t n);

// The used percentage of the destination volume from which a run warns:
// warnPct, or 80 when it is below 1.
int64_t diskWarnThreshold(int64_t warnPct);

// The used share of a volume and, when it reaches diskWarnThreshold, the
// warning text; empty otherwise.
std::string diskWarning(uint64_t total, uint64_t freeBytes, int64_t warnPct, double& usedPct);

// SQL Server Express stops accepting data when a database reaches 10 GB, and
// the practice software stops with it. SERVERPROPERTY('EngineEdition') of Express.
inline constexpr int64_t expressEngineEdition = 4;
inline constexpr int64_t expressLimitBytes = 10737418240;
// Whether a database whose backup has this many bytes is above 80 % of the limit.
bool nearExpressLimit(int64_t bakBytes);
// "GELITE ocupa 8.6 GB de los 10 GB que admite SQL Server Express: avisad a vuestro técnico."
std::string expressWarning(const std::string& database, int64_t bakBytes);
// The warnings of the databases near that limit, on a server of this engine
// edition (none unless it is Express).
std::vector<std::string> expressWarnings(int64_t engineEdition, const std::vector<DBSize>& databases);

}  // namespace arcadel
