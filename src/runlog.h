// The run log "copia.log" in the state directory, rotated at 1 MiB into "copia.log.1".
#pragma once

#include <string>
#include <string_view>

#include "layout.h"
#include "program.h"
#include "text.h"

namespace arcadel {

// Files larger than this are rotated when a command opens the log.
constexpr int64_t logRotateBytes = 1048576;

// Opens the log for appending and points logw at it (and at the console unless
// quietLog is on). A failure leaves logging where it was and is returned; the
// nightly backup reports it, the other commands go on without the file.
Err openLog();

// Writes one line: local time stamp, a blank, the message, a line feed, in one write.
void logLine(std::string_view message);

template <class... A>
void logf(std::string_view fmt, const A&... args) {
  logLine(format(fmt, args...));
}

}  // namespace arcadel
