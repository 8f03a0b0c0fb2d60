// The warnings a backup run records beside its result, and the reports repeat:
// a full destination disk, a database near the limit of SQL Server Express.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "state.h"

namespace arcadel {

// Adds one warning to the run's record, joined to the earlier ones by " · "
// (a separator that text starts with is dropped, so there is never an empty part).
void appendWarning(Status& st, const std::string& text);
// Takes one warning out of the record again, when it is one of its parts.
void removeWarning(Status& st, const std::string& text);

// The used percentage of the destination volume from which a run warns:
// warnPct, or 80 when it is below 1.
int64_t diskWarnThreshold(int64_t warnPct);

// The used share of a volume and, when it reaches diskWarnThreshold, the
// warning text; empty otherwise.
std::string diskWarning(uint64_t total, uint64_t freeBytes, int64_t warnPct, double& usedPct);

// SQL Server Express stops accepting data when a database's data files reach
// its limit (10 GB on most versions), and the practice software stops with it.
// SERVERPROPERTY('EngineEdition') of Express.
inline constexpr int64_t expressEngineEdition = 4;
// The limit when a record does not say which (records of earlier versions).
inline constexpr int64_t usualExpressLimitBytes = 10737418240;
// What counts against the limit: the data files when they were measured, else the backup's size.
int64_t expressMeasure(const DBSize& d);
// Whether a database of this many bytes is above 80 % of the limit.
bool nearExpressLimit(int64_t bytes, int64_t limitBytes);
// "GELITE ocupa 8.6 GB de los 10 GB que admite SQL Server Express: avisa a tu técnico."
std::string expressWarning(const std::string& database, int64_t bytes, int64_t limitBytes);
// The warnings of the databases near that limit, on a server of this engine
// edition (none unless it is Express).
std::vector<std::string> expressWarnings(int64_t engineEdition, const std::vector<DBSize>& databases,
                                         int64_t limitBytes);

// "GIMAGEN está en SQL Server pero no entra en las copias: ...": a database of
// the server that the configuration does not name.
std::string unprotectedWarning(const std::string& database);
// The databases of onServer that configured does not name (letter case aside).
std::vector<std::string> unprotectedDatabases(const std::vector<std::string>& configured,
                                              const std::vector<std::string>& onServer);

// What a failed run's error means for the clinic, from the code of the
// connection error that it names: " porque SQL Server no respondía" and the
// like; empty when it names none.
std::string plainCause(const std::string& error);

}  // namespace arcadel
