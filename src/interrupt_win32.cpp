#include <windows.h>

#include "interrupt.h"

namespace arcadel {

namespace {

// Windows calls this on a thread of its own. After a closed window, a logoff
// or a shutdown it ends the process about five seconds later in any case.
BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: handleInterrupt(); return TRUE;
    default: return FALSE;
  }
}

}  // namespace

void installInterruptHook() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

void removeInterruptHook() { SetConsoleCtrlHandler(onConsoleEvent, FALSE); }

void endProcessNow(int code) { ExitProcess(UINT(code)); }

}  // namespace arcadel
