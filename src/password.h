// Password entry at the console and generation of the SQL login's password.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace arcadel {

// Writes label to the standard output and reads one password from the
// standard input. At a console the characters are not echoed and come back
// exactly as typed; when the input ends before Enter what was typed is
// returned, or errEOF when nothing was. Redirected input gives the next line
// without white space at its ends, with errEOF when the input ended before a
// line feed; nothing after that line feed is consumed. Any other error gives
// no text.
Err readPassword(std::string_view label, std::string& password);

// The copy password's rule: at least this many characters (code points, so
// that accented letters count as one each, as the person typing sees them).
inline constexpr size_t minCopyPasswordChars = 12;
bool copyPasswordLongEnough(std::string_view password);

// A new password of 36 ASCII letters and digits from the system's random
// source. Fails only when the random source fails.
Err randomPassword(std::string& password);

// Line editing of the console prompt: applies the bytes of key to typed.
// Carriage return (Enter) ends the line and returns true; line feeds are
// ignored; Backspace and DEL remove the last character (all its bytes).
bool passwordKey(std::string& typed, std::string_view key);

// Platform part: reads a line at the console with echo and line editing off
// (the previous mode is restored on every way out). eof is set when the input
// ended before Enter.
Err readConsolePassword(std::string& typed, bool& eof);

}  // namespace arcadel
