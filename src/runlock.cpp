#include "runlock.h"

#include "paths.h"
#include "state.h"

namespace arcadel {

std::string runLockPath() { return joinPath(stateDir(), "copia.lock"); }

}  // namespace arcadel
