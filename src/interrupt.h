// Interruptions that a command must clean up after: Ctrl-C, the console window
// closed, a logoff or shutdown on Windows; SIGINT, SIGTERM and SIGHUP on Linux.
#pragma once

#include <functional>

namespace arcadel {

// While it lives, an interruption runs onInterrupt on a thread of its own
// instead of ending the process at once. onInterrupt returns true when the
// command has cleaned up and ends by itself; otherwise the process ends with
// exit code 1 as soon as onInterrupt returns. A second interruption during the
// clean-up is ignored. One at a time.
class InterruptHandler {
 public:
  explicit InterruptHandler(std::function<bool()> onInterrupt);
  ~InterruptHandler();
  InterruptHandler(const InterruptHandler&) = delete;
  InterruptHandler& operator=(const InterruptHandler&) = delete;
};

// Runs the clean-up of the live handler, and ends the process unless the
// command goes on to its own end; the platform part calls it on its own
// thread when an interruption arrives.
void handleInterrupt();

// Platform part: delivers interruptions to handleInterrupt while installed.
void installInterruptHook();
void removeInterruptHook();
[[noreturn]] void endProcessNow(int code);

}  // namespace arcadel
