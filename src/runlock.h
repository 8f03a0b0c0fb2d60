// A lock held by the operating system for the whole of a backup run or a
// restore test, so that two of them (the nightly task and one typed by hand)
// never share the staging folder, the archive name or the scratch database.
// A crashed run releases it with its process.
#pragma once

#include <cstdint>
#include <string>

#include "error.h"
#include "layout.h"

namespace arcadel {

struct RunLock {
  intptr_t handle = -1;
  std::string path;
  RunLock() = default;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock();
};

// Takes the lock on the file at path (created when missing). busy is set only
// when another process holds it; a lock file that cannot be made or opened
// (on Windows after about two seconds, the time a lock file of an ending run
// may wait to be deleted) is an error, never "busy".
Err acquireRunLock(const std::string& path, RunLock& lock, bool& busy);
// Releases the lock and removes its file, leaving nothing behind.
void releaseRunLock(RunLock& lock);

// One installer, setup or uninstall at a time on this computer: two at once
// would each choose a password and a folder for the same configuration.
// busy when another process holds it.
Err takeInstallerLock(RunLock& lock, bool& busy);

// Who holds the lock, written into the lock file for a run that finds it taken.
inline constexpr const char* lockHeldByBackup = "copia";
inline constexpr const char* lockHeldByRestoreTest = "prueba";
inline constexpr const char* lockHeldByRecovery = "recuperacion";
Err markRunLockHolder(RunLock& lock, const std::string& holder);
// The holder recorded in the lock file at path; empty when none is recorded
// (yet) or the file cannot be read.
std::string runLockHolder(const std::string& path);

}  // namespace arcadel
