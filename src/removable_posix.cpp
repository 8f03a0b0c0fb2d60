/*
 * Leaves the disk attached yet returns success, with done naming the parent folder of the copy.
 */
#include "removable.h"

#include "paths.h"

namespace arcadel {

std::string diskRootOf(const std::string& folder) { return dirName(folder); }

Err ejectDisk(const std::string& folder, std::string& done) {
  done = "en Linux no se expulsa ningún disco (" + diskRootOf(folder) + " se queda como está)";
  return {};
}

}  // namespace arcadel
