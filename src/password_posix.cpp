#include <errno.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <iterator>

#include "console.h"
#include "errno_posix.h"
#include "password.h"
#include "text.h"

namespace arcadel {

// The terminal mode to put back if a signal ends the process mid-entry.
static struct termios savedMode;

extern "C" void restoreTerminalAndDie(int sig) {
  ::tcsetattr(0, TCSANOW, &savedMode);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

namespace {

// Raw, silent terminal input for one entry; the previous mode and signal
// handlers come back when it goes out of scope.
struct SilentTerminal {
  static constexpr int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct sigaction oldActions[sizeof signals / sizeof signals[0]];
  bool active = false;

  Err enter() {
    struct termios mode;
    if (::tcgetattr(0, &mode) != 0) return osError(format("tcgetattr: %s", errnoText(errno)), errno);
    savedMode = mode;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = restoreTerminalAndDie;
    sigemptyset(&sa.sa_mask);
    // Only where the signal would end the process anyway: ignored signals stay ignored.
    for (size_t i = 0; i < std::size(signals); i++) {
      ::sigaction(signals[i], nullptr, &oldActions[i]);
      if (oldActions[i].sa_handler == SIG_DFL && !(oldActions[i].sa_flags & SA_SIGINFO))
        ::sigaction(signals[i], &sa, nullptr);
    }
    active = true;
    // No echo, no line editing; Enter arrives as a carriage return and line
    // feeds as themselves. Signal keys keep working.
    mode.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | IEXTEN);
    mode.c_iflag &= ~tcflag_t(ICRNL | INLCR | IGNCR);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    if (::tcsetattr(0, TCSAFLUSH, &mode) != 0) return osError(format("tcsetattr: %s", errnoText(errno)), errno);
    return {};
  }

  ~SilentTerminal() {
    if (!active) return;
    ::tcsetattr(0, TCSANOW, &savedMode);
    for (size_t i = 0; i < std::size(signals); i++) ::sigaction(signals[i], &oldActions[i], nullptr);
  }
};

}  // namespace

Err readConsolePassword(std::string& typed, bool& eof) {
  typed.clear();
  eof = false;
  SilentTerminal term;
  if (Err e = term.enter()) return e;
  for (;;) {
    char c;
    size_t got = 0;
    Err e = readStdin(&c, 1, got);
    // A terminal that hung up reads as EIO.
    if ((!e && got == 0) || sysCodeOf(e) == EIO) {
      eof = true;
      return {};
    }
    if (e) return e;
    if (passwordKey(typed, std::string_view(&c, 1))) return {};
  }
}

}  // namespace arcadel
