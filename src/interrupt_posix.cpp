#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "interrupt.h"

namespace arcadel {

namespace {

// A signal handler may do almost nothing: it writes one byte into a pipe, and
// a thread of ours does the clean-up.
int wakePipe[2] = {-1, -1};
std::thread watcher;
constexpr int signals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previous[3];

void onSignal(int) {
  char byte = 'i';
  ssize_t ignored = ::write(wakePipe[1], &byte, 1);
  (void)ignored;
}

void watch() {
  pollfd p{wakePipe[0], POLLIN, 0};
  while (::poll(&p, 1, -1) < 0) {}
  char byte = 0;
  if (::read(wakePipe[0], &byte, 1) == 1 && byte == 'i') handleInterrupt();
}

}  // namespace

void installInterruptHook() {
  if (::pipe2(wakePipe, O_CLOEXEC) != 0) return;  // no clean-up then: the signal ends the process as before
  watcher = std::thread(watch);
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < 3; i++) ::sigaction(signals[i], &sa, &previous[i]);
}

void removeInterruptHook() {
  if (wakePipe[0] == -1) return;
  for (size_t i = 0; i < 3; i++) ::sigaction(signals[i], &previous[i], nullptr);
  char byte = 'q';
  ssize_t ignored = ::write(wakePipe[1], &byte, 1);
  (void)ignored;
  watcher.join();
  ::close(wakePipe[0]);
  ::close(wakePipe[1]);
  wakePipe[0] = wakePipe[1] = -1;
}

void endProcessNow(int code) { ::_exit(code); }

}  // namespace arcadel
