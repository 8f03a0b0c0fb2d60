#include <windows.h>

#include "runlock.h"
#include "wide_win32.h"

namespace arcadel {

// The byte that is locked lies far beyond the end of the file, so that another
// process can still read who holds the lock from the start of the file.
constexpr DWORD lockOffsetHigh = 1;

RunLock::~RunLock() { releaseRunLock(*this); }

Err acquireRunLock(const std::string& path, RunLock& lock, bool& busy) {
  busy = false;
  // Deleted by the system when the last handle closes, also when the process dies.
  // The user who ran setup may put anything under the name, and elevated
  // commands write the holder into the file: a link, or a second name of a
  // file elsewhere, is closed at once (which deletes that name alone) and a
  // lock file of its own is made.
  auto open = [&] {
    for (int i = 0; i < 3; i++) {
      HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      BY_HANDLE_FILE_INFORMATION bh;
      if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &bh) ||
          (!(bh.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
           bh.nNumberOfLinks == 1))
        return h;
      CloseHandle(h);
    }
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  };
  HANDLE h = open();
  // The lock file of a run that is ending waits to be deleted, and Windows
  // refuses to open it ("access denied") until its last handle is closed: that
  // takes a moment. A refusal that lasts is no sign of another run but of a
  // folder where the lock cannot be made; the caller goes on with a warning.
  for (int i = 0; i < 40 && h == INVALID_HANDLE_VALUE; i++) {
    DWORD code = GetLastError();
    if (code != ERROR_ACCESS_DENIED && code != ERROR_DELETE_PENDING && code != ERROR_SHARING_VIOLATION) break;
    Sleep(50);
    h = open();
  }
  if (h == INVALID_HANDLE_VALUE) return windowsError("open", path);
  OVERLAPPED ov = {};
  ov.OffsetHigh = lockOffsetHigh;
  // Only a lock held by another process means that another run is going.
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

Err markRunLockHolder(RunLock& lock, const std::string& holder) {
  if (lock.handle == -1) return newError("run lock not held");
  HANDLE h = reinterpret_cast<HANDLE>(lock.handle);
  OVERLAPPED ov = {};
  DWORD written = 0;
  if (!WriteFile(h, holder.data(), DWORD(holder.size()), &written, &ov) || written != holder.size())
    return windowsError("WriteFile", lock.path);
  // A lock file left by a power cut may hold a longer name.
  LARGE_INTEGER end;
  end.QuadPart = LONGLONG(holder.size());
  if (!SetFilePointerEx(h, end, nullptr, FILE_BEGIN) || !SetEndOfFile(h))
    return windowsError("SetEndOfFile", lock.path);
  return {};
}

void releaseRunLock(RunLock& lock) {
  if (lock.handle == -1) return;
  HANDLE h = reinterpret_cast<HANDLE>(lock.handle);
  OVERLAPPED ov = {};
  ov.OffsetHigh = lockOffsetHigh;
  UnlockFileEx(h, 0, 1, 0, &ov);
  CloseHandle(h);
  lock.handle = -1;
}

}  // namespace arcadel
