// One complete backup run: from the configuration to a filled Status.
#pragma once

#include <cstdint>
#include <string>

#include "state.h"

namespace arcadel {

// Backs up every configured database, packs the encrypted archive, moves it
// into the destination, reads it back, prunes old archives and measures the
// disk. Never fails as a call: the outcome is the Status.
Status runBackup(const Config& cfg);

// Adds a warning to the run's record ("text" starts with its separator).
void appendWarning(Status& st, const std::string& text);

// "%s (%d de %d)"
std::string ofN(const std::string& label, int64_t i, int64_t n);

// The used share of a volume and, when it reaches the threshold (warnPct, or
// 80 when below 1), the warning text; empty otherwise.
std::string diskWarning(uint64_t total, uint64_t freeBytes, int64_t warnPct, double& usedPct);

}  // namespace arcadel
