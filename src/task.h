// The nightly scheduled task "Arcadel", driven through the "schtasks" tool.
// runTaskNow, the handler of "ejecutar-tarea", is declared in commands.h.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace arcadel {

extern const char* const taskName;  // "Arcadel"

// Replaces & < > and the double quote by their entities, in one pass.
std::string xmlEscape(std::string_view s);
// The text as UTF-16LE with a byte order mark; a character above U+FFFF
// becomes "?", every invalid UTF-8 byte U+FFFD.
std::string utf16le(std::string_view s);
// The task definition (before encoding) that runs exe with "ahora" as user.
std::string taskDefinition(std::string_view user, std::string_view exe);

// Writes "tarea.xml" in the state directory, creates or replaces the task
// from it and deletes the file again, whatever the creation gave.
Err installTask(const std::string& exe);
// Whether the task is registered; a failure to ask counts as no.
bool taskExists();
// Deletes the task; existed tells whether there was one. The error carries
// the tool's own words when it gave any.
Err removeTask(bool& existed);

}  // namespace arcadel
