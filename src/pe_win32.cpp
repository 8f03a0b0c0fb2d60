#include "pe.h"

namespace arcadel {

Err windowlessProgram(std::string& image) { return setPeSubsystem(image, peSubsystemGui); }

}  // namespace arcadel
