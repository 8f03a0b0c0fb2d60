/*
 * Serves the standard streams through descriptors 0, 1 and 2, and answers terminal questions with
 * termios and ioctl calls.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "console.h"
#include "errno_posix.h"
#include "text.h"

namespace arcadel {

void consoleSetup(bool) {}

// Asking for the descriptor flags fails only when the descriptor is not open, and changes nothing.
bool validStd(intptr_t handle) { return handle >= 0 && ::fcntl(int(handle), F_GETFD) != -1; }

static bool writeAll(int fd, std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  // write may take just part of the text, so the loop goes on from the first unwritten byte; a
  // signal before any output means trying again.
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool writeStdout(std::string_view text) { return writeAll(1, text); }
bool writeStderr(std::string_view text) { return writeAll(2, text); }

Err readStdin(void* buf, size_t n, size_t& got) {
  got = 0;
  for (;;) {
    ssize_t r = ::read(0, buf, n);
    if (r >= 0) {
      got = size_t(r);
      return {};
    }
    if (errno != EINTR) return osError(format("read /dev/stdin: %s", errnoText(errno)), errno);
  }
}

bool stdinIsConsole() {
  struct termios t;
  return ::tcgetattr(0, &t) == 0;
}

size_t consoleColumns() {
  struct winsize w;
  // The request fails when output goes to a file or pipe, which gives 0.
  if (::ioctl(1, TIOCGWINSZ, &w) != 0) return 0;
  return w.ws_col;
}

void discardTypedAhead() {
  if (stdinIsConsole()) (void)::tcflush(0, TCIFLUSH);
}

}  // namespace arcadel
