// Administrator rights: whether the process has them, and a restart of the
// program through the Windows elevation prompt (UAC).
#pragma once

#include <string>
#include <vector>

#include "error.h"

namespace arcadel {

// Whether the process token is elevated.
bool isElevated();

// Starts the program's own executable again through the elevation prompt, with
// args as its parameters (quoted by the Microsoft C run-time's rules, see
// joinWindowsArgs) and its own folder as the working folder; does not wait for
// it. errUACDeclined when the user answers no; the system's error otherwise.
Err relaunchElevated(const std::vector<std::string>& args);

}  // namespace arcadel
