#include "interrupt.h"

#include <atomic>
#include <mutex>

namespace arcadel {

namespace {

std::mutex handlerMutex;
std::function<bool()> liveHandler;
std::atomic<bool> handling{false};

}  // namespace

InterruptHandler::InterruptHandler(std::function<bool()> onInterrupt) {
  {
    std::lock_guard<std::mutex> hold(handlerMutex);
    liveHandler = std::move(onInterrupt);
  }
  installInterruptHook();
}

InterruptHandler::~InterruptHandler() {
  removeInterruptHook();
  std::lock_guard<std::mutex> hold(handlerMutex);
  liveHandler = nullptr;
}

void handleInterrupt() {
  if (handling.exchange(true)) return;
  std::function<bool()> run;
  {
    std::lock_guard<std::mutex> hold(handlerMutex);
    run = liveHandler;
  }
  if (!run || !run()) endProcessNow(1);
}

}  // namespace arcadel
