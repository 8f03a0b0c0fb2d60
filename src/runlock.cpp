#include "runlock.h"

#include "fs.h"
#include "paths.h"
#include "state.h"

namespace arcadel {

std::string runLockHolder(const std::string& path) {
  std::string text;
  if (readFile(path, text)) return "";
  return text;
}

}  // namespace arcadel
