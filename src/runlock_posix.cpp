#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "errno_posix.h"
#include "runlock.h"
#include "text.h"

namespace arcadel {

RunLock::~RunLock() { releaseRunLock(*this); }

Err acquireRunLock(const std::string& path, RunLock& lock, bool& busy) {
  busy = false;
  for (int attempt = 0; attempt < 10; attempt++) {
    // The user who ran setup may put anything under the name, and elevated
    // commands write the holder into the file: a link, or a second name of a
    // file elsewhere, goes and a lock file of its own is made.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat own;
    if (fd < 0 && errno == ELOOP) {
      ::unlink(path.c_str());
      continue;
    }
    if (fd < 0) return osError(format("open %s: %s", path, errnoText(errno)), errno);
    if (::fstat(fd, &own) == 0 && (!S_ISREG(own.st_mode) || own.st_nlink > 1)) {
      ::close(fd);
      ::unlink(path.c_str());
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int code = errno;
      ::close(fd);
      if (code == EWOULDBLOCK) {
        busy = true;
        return {};
      }
      return osError(format("flock %s: %s", path, errnoText(code)), code);
    }
    // The holder before us removes the file when it ends: a lock on a file that
    // is no longer the one at path protects nothing, so take the new one.
    struct stat held, current;
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &current) == 0 && held.st_ino == current.st_ino &&
        held.st_dev == current.st_dev) {
      lock.handle = fd;
      lock.path = path;
      return {};
    }
    ::close(fd);
  }
  busy = true;
  return {};
}

Err markRunLockHolder(RunLock& lock, const std::string& holder) {
  int fd = int(lock.handle);
  if (fd == -1) return newError("run lock not held");
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, holder.data(), holder.size(), 0) != ssize_t(holder.size()))
    return osError(format("write %s: %s", lock.path, errnoText(errno)), errno);
  return {};
}

void releaseRunLock(RunLock& lock) {
  if (lock.handle == -1) return;
  // Removed while still held, so nobody can lock the old file after us.
  ::unlink(lock.path.c_str());
  ::close(int(lock.handle));
  lock.handle = -1;
}

}  // namespace arcadel
