// One complete backup run: from the configuration to a filled Status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "program.h"
#include "state.h"

namespace arcadel {

// Which folder a run that failed for want of room had filled.
enum class NoRoom { None, Staging, Destination };

// Backs up every configured database, packs the encrypted archive, moves it
// into the destination, reads it back, prunes old archives and measures the
// disk. Never fails as a call: the outcome is the Status (and, for a full
// disk, noRoom when given).
Status runBackup(const Config& cfg, const ProgressHook& progress, NoRoom* noRoom = nullptr);

}  // namespace arcadel
