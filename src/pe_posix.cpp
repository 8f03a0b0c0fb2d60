#include "pe.h"

namespace arcadel {

Err windowlessProgram(std::string&) { return {}; }

}  // namespace arcadel
