// The process's standard streams and the console window.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

namespace arcadel {

// Makes sure an interactive run has a console: keeps inherited or redirected
// streams, else attaches to the parent's console or, when own is set, opens a
// new one. Does nothing on Linux.
void consoleSetup(bool own);
// Whether a standard handle is usable: not null or invalid, and of a known file type.
bool validStd(intptr_t handle);

// Write to the standard output or error in force now; false when the write failed.
bool writeStdout(std::string_view text);
bool writeStderr(std::string_view text);
// Reads from standard input; got == 0 without error means end of input.
Err readStdin(void* buf, size_t n, size_t& got);
// Whether standard input is an interactive console (terminal).
bool stdinIsConsole();
// The columns of the console window that standard output shows in; 0 when
// the output is no console or its size is not known.
size_t consoleColumns();
// Throws away what was typed at the console and not read yet, so that keys
// pressed while the program was busy answer no later question. Piped or
// redirected input is left as it is.
void discardTypedAhead();

}  // namespace arcadel
