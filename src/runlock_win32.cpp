#include <windows.h>

#include "runlock.h"
#include "wide_win32.h"

namespace arcadel {

RunLock::~RunLock() { releaseRunLock(*this); }

Err acquireRunLock(const std::string& path, RunLock& lock, bool& busy) {
  busy = false;
  // Deleted by the system when the last handle closes, also when the process dies.
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // A lock file whose holder is ending is marked for deletion and refuses to open.
    if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_DELETE_PENDING) {
      busy = true;
      return {};
    }
    return windowsError("open", path, code);
  }
  OVERLAPPED ov = {};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    DWORD code = GetLastError();
    CloseHandle(h);
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
      busy = true;
      return {};
    }
    return windowsError("LockFileEx", path, code);
  }
  lock.handle = reinterpret_cast<intptr_t>(h);
  lock.path = path;
  return {};
}

void releaseRunLock(RunLock& lock) {
  if (lock.handle == -1) return;
  HANDLE h = reinterpret_cast<HANDLE>(lock.handle);
  OVERLAPPED ov = {};
  UnlockFileEx(h, 0, 1, 0, &ov);
  CloseHandle(h);
  lock.handle = -1;
}

}  // namespace arcadel
