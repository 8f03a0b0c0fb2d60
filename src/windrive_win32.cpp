#include "windrive.h"

namespace arcadel {

std::string localPathOf(std::string_view windowsPath) { return std::string(windowsPath); }

}  // namespace arcadel
