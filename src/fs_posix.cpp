/*
 * Carries out the file and folder operations of fs.h with POSIX system calls. Paths are handed to
 * the kernel as they come, after an empty one is refused, and a failed call comes back as an error
 * holding its errno, which isNotExist, isExist and isDiskFull later test. The open functions put a
 * descriptor and its path into a File, whose methods work on that descriptor until close gives it
 * up. Folder listings by path and by open folder share one reader. Errno is copied before any
 * cleanup call that could overwrite it.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>

#include "errno_posix.h"
#include "fs.h"
#include "paths.h"
#include "text.h"

namespace arcadel {

// Expects the result of a call that does not follow a final link; otherwise isLink could not
// become true. A pipe, socket or device leaves isDir, isRegular and isLink all false, and notLocal
// keeps its default.
static FileInfo infoFrom(const struct stat& st) {
  FileInfo fi;
  fi.isDir = S_ISDIR(st.st_mode);
  fi.isRegular = S_ISREG(st.st_mode);
  fi.isLink = S_ISLNK(st.st_mode);
  fi.reparsePoint = fi.isLink;
  fi.size = st.st_size;
  fi.mtime = st.st_mtim.tv_sec;
  return fi;
}

// emptyPathError puts this code in its error, so isNotExist holds for an empty path too.
const long notFoundCode = ENOENT;

// removeAll depends on the lstat here: a link to a folder is reported as a link, so it is unlinked
// rather than descended into. On failure info keeps its earlier content.
Err statPath(const std::string& path, FileInfo& info) {
  if (path.empty()) return emptyPathError("lstat");
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return posixError("lstat", path, errno);
  info = infoFrom(st);
  return {};
}

bool pathExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

bool isExist(const Err& err) { return sysCodeOf(err) == EEXIST; }

bool isDiskFull(const Err& err) {
  long code = sysCodeOf(err);
  return code == ENOSPC || code == EDQUOT;
}

// ENOTDIR counts as well: when a.txt is a file, nothing can exist at a.txt/b.
bool isNotExist(const Err& err) {
  long code = sysCodeOf(err);
  return code == ENOENT || code == ENOTDIR;
}

// Works upwards by recursion until a parent exists, then creates folders on the way back. With
// only /a present, /a/b/c first makes /a/b and then /a/b/c. Since stat follows links, a link to a
// folder passes as an existing folder.
Err mkdirAll(const std::string& path, int perm) {
  if (path.empty()) return emptyPathError("mkdir");
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return posixError("mkdir", path, ENOTDIR);
  }
  std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Err e = mkdirAll(parent, perm)) return e;
  }
  if (::mkdir(path.c_str(), mode_t(perm)) != 0) {
    int code = errno;
    // Another process may have created the folder since the first check; that is success too. This
    // stat can change errno, hence the copy in code.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return posixError("mkdir", path, code);
  }
  return {};
}

Err removeFile(const std::string& path) {
  if (path.empty()) return emptyPathError("remove");
  if (::unlink(path.c_str()) != 0) return posixError("remove", path, errno);
  return {};
}

Err removeDir(const std::string& path) {
  if (path.empty()) return emptyPathError("remove");
  if (::rmdir(path.c_str()) != 0) return posixError("remove", path, errno);
  return {};
}

// The rename is atomic, but works only within one file system; across two it fails with EXDEV. The
// message is built here because it names both paths.
Err renameReplace(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return emptyPathError("rename");
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int code = errno;
    return osError(
        format("%s %s a %s: %s", failedFileAction("rename"), shownText(from), shownText(to), errnoText(code)), code);
  }
  return {};
}

namespace {

// Reads a directory stream to its end, each entry with what lstat says of it
// (nothing when that fails), and closes it.
Err readDirStream(DIR* d, const std::string& path, std::vector<DirEntry>& entries) {
  int fd = ::dirfd(d);
  // readdir returns null both at the end and on failure; only errno tells them apart, so it must
  // be zero before each call.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    DirEntry de;
    de.name = e->d_name;
    struct stat st;
    // Looked up relative to the open folder, so renaming the folder meanwhile does not matter. An
    // entry that vanished stays listed with an empty info.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) de.info = infoFrom(st);
    entries.push_back(std::move(de));
    // A failed fstatat leaves errno set, which the end of the stream would then turn into a false
    // error.
    errno = 0;
  }
  int code = errno;
  ::closedir(d);
  if (code) return posixError("readdirent", path, code);
  return {};
}

}  // namespace

Err listDirEntries(const std::string& path, std::vector<DirEntry>& entries) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return posixError("open", path, errno);
  return readDirStream(d, path, entries);
}

// O_NOFOLLOW concerns the last element only; links earlier in the path are followed, which is why
// openWithin also compares finalPath.
Err openFolderNoFollow(const std::string& path, File& f) {
  if (path.empty()) return emptyPathError("open");
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ELOOP) return linkError(path);
  if (fd < 0) return posixError("open", path, errno);
  // Closes whatever f held before, whose descriptor would otherwise be lost.
  f = File();
  f.handle_ = fd;
  f.path_ = path;
  return {};
}

// A duplicated descriptor shares its read position with the original, so the stream is rewound
// first; otherwise a second listing of the same File would begin where the last one ended.
Err listOpenFolder(File& folder, std::vector<DirEntry>& entries) {
  entries.clear();
  // A directory stream of its own: closing it leaves the folder's file open.
  int fd = ::dup(int(folder.handle_));
  if (fd < 0) return posixError("open", folder.path(), errno);
  DIR* d = ::fdopendir(fd);
  // The stream takes over fd only on success; after a failure it must be closed here.
  if (!d) {
    int code = errno;
    ::close(fd);
    return posixError("open", folder.path(), code);
  }
  ::rewinddir(d);
  if (Err e = readDirStream(d, folder.path(), entries)) return e;
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return {};
}

Err openFileNoWait(const std::string& path, File& f) {
  if (path.empty()) return emptyPathError("open");
  // Without O_NONBLOCK, opening a pipe would wait for a writer.
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ELOOP) return linkError(path);
  if (fd < 0) return posixError("open", path, errno);
  // Held in a local File so that the error returns below close the descriptor and leave f
  // untouched.
  File opened;
  opened.handle_ = fd;
  opened.path_ = path;
  struct stat st;
  if (::fstat(fd, &st) != 0) return posixError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return posixError("open", path, S_ISDIR(st.st_mode) ? EISDIR : ENXIO);
  // The flag was needed only for opening; clearing it gives reads the same mode as after openRead.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return posixError("fcntl", path, errno);
  f = std::move(opened);
  return {};
}

Err finalPath(const File& f, std::string& path) {
  std::string proc = "/proc/self/fd/" + std::to_string(f.handle_);
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink(proc.c_str(), buf.data(), buf.size());
    if (n < 0) return posixError("readlink", proc, errno);
    // readlink cuts a long path without an error, so a result that fills the buffer may be
    // incomplete: 4096 bytes in 4096 leads to another try with 8192.
    if (size_t(n) < buf.size()) {
      buf.resize(size_t(n));
      path = buf;
      return {};
    }
    buf.resize(buf.size() * 2);
  }
}

// May give fewer than n bytes before the end of the file, so callers loop until got is 0, as
// readFile does.
Err File::read(void* buf, size_t n, size_t& got) {
  got = 0;
  if (handle_ == -1) return newError("read: file not open");
  for (;;) {
    ssize_t r = ::read(int(handle_), buf, n);
    if (r >= 0) {
      got = size_t(r);
      return {};
    }
    if (errno != EINTR) return posixError("read", path_, errno);
  }
}

Err File::write(const void* buf, size_t n) {
  if (handle_ == -1) return newError("write: file not open");
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t r = ::write(int(handle_), p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return posixError("write", path_, errno);
    }
    // The system may accept only part: if 60 of 100 bytes were written, the next round sends the
    // remaining 40.
    p += r;
    n -= size_t(r);
  }
  return {};
}

Err File::seek(int64_t offset) {
  if (::lseek(int(handle_), off_t(offset), SEEK_SET) < 0) return posixError("seek", path_, errno);
  return {};
}

Err File::position(int64_t& pos) {
  off_t p = ::lseek(int(handle_), 0, SEEK_CUR);
  if (p < 0) return posixError("seek", path_, errno);
  pos = p;
  return {};
}

Err File::size(int64_t& size) {
  struct stat st;
  if (::fstat(int(handle_), &st) != 0) return posixError("stat", path_, errno);
  size = st.st_size;
  return {};
}

Err File::modTime(int64_t& mtime) {
  struct stat st;
  if (::fstat(int(handle_), &st) != 0) return posixError("stat", path_, errno);
  mtime = st.st_mtim.tv_sec;
  return {};
}

Err File::sync() {
  if (handle_ == -1) return newError("sync: file not open");
  if (::fsync(int(handle_)) != 0) return posixError("sync", path_, errno);
  return {};
}

// Works on the text alone: the path need not exist and links stay unresolved. In /home/u, "Rx"
// becomes /home/u/Rx.
Err absolutePath(const std::string& path, std::string& abs) {
  if (path.empty()) return posixError("abs", path, ENOENT);
  if (isAbsPath(path)) {
    abs = cleanPath(path);
    return {};
  }
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return posixError("getwd", "", errno);
  abs = cleanPath(joinPath(buf, path));
  return {};
}

Err syncDir(const std::string& dir) {
  if (dir.empty()) return emptyPathError("open");
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return posixError("open", dir, errno);
  int r = ::fsync(fd);
  int code = errno;
  ::close(fd);
  if (r != 0) return posixError("sync", dir, code);
  return {};
}

Err File::close() {
  if (handle_ == -1) return {};
  int r = ::close(int(handle_));
  // Cleared even when close fails, so that the destructor cannot close the same number again after
  // another file has received it.
  handle_ = -1;
  if (r != 0) return posixError("close", path_, errno);
  return {};
}

// perm matters only with O_CREAT, and the process's umask still reduces it. On failure f is left
// as it was.
static Err openWith(const std::string& path, int flags, int perm, File& f) {
  if (path.empty()) return emptyPathError("open");
  int fd;
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, perm);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return posixError("open", path, errno);
  f = File();
  f.handle_ = fd;
  f.path_ = path;
  return {};
}

Err openRead(const std::string& path, File& f) { return openWith(path, O_RDONLY, 0, f); }

Err createFile(const std::string& path, File& f, int perm) {
  return openWith(path, O_RDWR | O_CREAT | O_TRUNC, perm, f);
}

// O_EXCL makes the check and the creation one step; an existing name gives EEXIST, on which
// createTempFile tries another.
Err createExclusive(const std::string& path, File& f, int perm) {
  return openWith(path, O_RDWR | O_CREAT | O_EXCL, perm, f);
}

Err openAppend(const std::string& path, File& f, int perm) {
  return openWith(path, O_WRONLY | O_CREAT | O_APPEND, perm, f);
}

Err openAppendOwn(const std::string& path, File& f, int perm) {
  if (path.empty()) return emptyPathError("open");
  // The first pass may find a link or a file with two names and remove that name; the second then
  // creates a new file with a link count of 1. If something unsuitable turns up both times, the
  // result is EEXIST.
  for (int attempt = 0; attempt < 2; attempt++) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, perm);
    int code = errno;
    if (fd >= 0) {
      struct stat st;
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
        f = File();
        f.handle_ = fd;
        f.path_ = path;
        return {};
      }
      ::close(fd);
    } else if (code != ELOOP) {
      return posixError("open", path, code);
    }
    // Not a file of its own: the name goes, whatever it leads to stays.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return posixError("remove", path, errno);
  }
  return posixError("open", path, EEXIST);
}

Err diskUsage(const std::string& path, uint64_t& total, uint64_t& freeForUser) {
  total = freeForUser = 0;
  if (path.empty()) return emptyPathError("statvfs");
  struct statvfs sv;
  if (::statvfs(path.c_str(), &sv) != 0) return posixError("statvfs", path, errno);
  // Block counts are in units of f_frsize: 1000 blocks of 4096 give 4096000 bytes. The cast makes
  // the product 64 bits wide.
  total = uint64_t(sv.f_blocks) * sv.f_frsize;
  // The blocks a file system keeps back for the administrator are free for root.
  uint64_t freeBlocks = ::geteuid() == 0 ? sv.f_bfree : sv.f_bavail;
  freeForUser = freeBlocks * sv.f_frsize;
  return {};
}

}  // namespace arcadel
