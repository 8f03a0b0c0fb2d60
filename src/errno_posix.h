// errno texts in the form the *_posix units report them.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace arcadel {

// The system's message for an errno value, all in lower case.
std::string errnoText(int code);
// An error "op path: message" carrying code; only the message's first letter
// is lowered.
Err posixError(std::string_view op, std::string_view path, int code);

}  // namespace arcadel
