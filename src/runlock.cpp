#include "runlock.h"

#include "fs.h"
#include "layout.h"
#include "paths.h"
#include "state.h"

namespace arcadel {

Err takeInstallerLock(RunLock& lock, bool& busy) { return acquireRunLock(installerLockPath(), lock, busy); }

std::string runLockHolder(const std::string& path) {
  std::string text;
  if (readFile(path, text)) return "";
  return text;
}

}  // namespace arcadel
