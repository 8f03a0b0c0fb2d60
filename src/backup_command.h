// The backup command ("ahora"): the nightly run around the backup proper.
#pragma once

#include <string>

#include "backup.h"
#include "program.h"
#include "state.h"

namespace arcadel {

// What the nightly run did, for a caller that shows it (the installer).
struct NightlyResult {
  int exitCode = 1;   // 0 a good backup recorded; 2 no configuration; 1 anything else
  bool ran = false;   // a backup ran and status is its record
  bool busy = false;  // another backup or a restore test held the run lock
  Status status;
  std::string failure;           // why it failed, in the words of the log
  NoRoom noRoom = NoRoom::None;  // a backup that failed for want of room: which folder was full
};

// The nightly run, as the task and the installer run it: the log, the lock,
// the status marker, the clean-up of leftovers, the backup and its record.
NightlyResult runNightly(const ProgressHook& progress);

}  // namespace arcadel
