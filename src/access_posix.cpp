#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "errno_posix.h"

#include "access.h"
#include "text.h"

namespace arcadel {

Err currentUserSid(std::string& sid) {
  sid = format("S-1-22-1-%d", uint64_t(::getuid()));
  return {};
}

// Linux has no Windows account database: only the names that accountSid
// derives itself get a SID; icacls (a fake on Linux) then gets the name.
Err lookupAccountSid(const std::string& account, std::string& sid) {
  sid.clear();
  return errorf("LookupAccountName %s: no hay base de cuentas de Windows", account);
}

namespace {

std::string uidSid(uid_t uid) { return uid == 0 ? sidAdministrators : format("S-1-22-1-%d", uint64_t(uid)); }

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The Unix modes stand in for the lists: the owner keeps its own bits, and
// others may read (and, where the owner may, run) only where Users or
// Everyone may read.
bool othersRead(const FolderAccess& access, bool passedOn) {
  for (const Grant& g : access.grants) {
    if (g.sid != sidUsers && g.sid != sidEveryone) continue;
    if (!(g.mask & 0x1)) continue;
    if (passedOn ? g.inherit != Inherit::ThisObject : g.inherit != Inherit::FilesInside) return true;
  }
  return false;
}

mode_t folderMode(bool othersMayRead) { return othersMayRead ? 0755 : 0700; }

mode_t fileMode(mode_t current, bool othersMayRead) {
  mode_t own = current & 0700;
  if (!othersMayRead) return own;
  return own | ((own & 0100) ? 0055 : 0044);
}

// The owner of the list: Administrators is root, and only root may give a
// file to it. Anyone else keeps what they own.
Err giveOwner(int fd, const std::string& path, const FolderAccess& access) {
  if (access.owner != sidAdministrators || ::geteuid() != 0) return {};
  if (::fchown(fd, 0, gid_t(-1)) != 0) return posixError("chown", path, errno);
  return {};
}

Err resetInside(int dirFd, const std::string& dir, const FolderAccess& access, const std::vector<OwnEntry>& own) {
  int listFd = ::dup(dirFd);
  if (listFd < 0) return posixError("dup", dir, errno);
  DIR* d = ::fdopendir(listFd);
  if (!d) {
    int code = errno;
    ::close(listFd);
    return posixError("open", dir, code);
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d))
    if (std::string n = e->d_name; n != "." && n != "..") names.push_back(n);
  ::closedir(d);
  bool filesRead = othersRead(access, true);
  for (const std::string& name : names) {
    const OwnEntry* special = nullptr;
    for (const OwnEntry& o : own)
      if (o.name == name) special = &o;
    if (special && special->skip) continue;
    std::string path = dir + "/" + name;
    // Never through a link: O_NOFOLLOW refuses one, and a link stays as it is.
    Fd f;
    f.fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (f.fd < 0) {
      if (errno == ELOOP || errno == ENOENT || errno == ENXIO) continue;
      return posixError("open", path, errno);
    }
    struct stat st;
    if (::fstat(f.fd, &st) != 0) return posixError("stat", path, errno);
    bool isDir = S_ISDIR(st.st_mode);
    if (!isDir && (!S_ISREG(st.st_mode) || st.st_nlink > 1)) continue;
    const FolderAccess& mine = special ? special->access : access;
    if (Err e = giveOwner(f.fd, path, mine)) return e;
    bool read = special ? othersRead(mine, false) : filesRead;
    mode_t mode = isDir ? folderMode(read) : fileMode(st.st_mode, read);
    if (::fchmod(f.fd, mode) != 0) return posixError("chmod", path, errno);
    if (isDir)
      if (Err e = resetInside(f.fd, path, mine, {})) return e;
  }
  return {};
}

}  // namespace

Err folderFacts(const std::string& dir, FolderFacts& facts) {
  facts = FolderFacts{};
  Fd f;
  f.fd = ::open(dir.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (f.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return posixError("open", dir, errno);
  }
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return posixError("stat", dir, errno);
  facts.exists = true;
  facts.isLink = facts.reparsePoint = S_ISLNK(st.st_mode);
  facts.isDir = S_ISDIR(st.st_mode);
  if (!facts.isDir) return {};
  facts.owner = uidSid(st.st_uid);
  if (st.st_mode & S_IWUSR) facts.writers.push_back(facts.owner);
  if (st.st_mode & S_IWOTH) facts.writers.push_back(sidEveryone);
  if (st.st_mode & S_IWGRP) facts.writers.push_back(format("S-1-22-2-%d", uint64_t(st.st_gid)));
  return {};
}

Err applyAccess(const std::string& dir, const FolderAccess& access, const std::vector<OwnEntry>& own) {
  Fd f;
  f.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (f.fd < 0) return posixError("open", dir, errno);
  // Checked through the descriptor the list is set on: only a folder of root
  // or of the current user gets one.
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return posixError("stat", dir, errno);
  if (st.st_uid != 0 && st.st_uid != ::getuid()) return errorf("%s es de otro usuario (%s)", dir, uidSid(st.st_uid));
  if (Err e = giveOwner(f.fd, dir, access)) return e;
  if (::fchmod(f.fd, folderMode(othersRead(access, false))) != 0) return posixError("chmod", dir, errno);
  return resetInside(f.fd, dir, access, own);
}

Err applyFileAccess(const std::string& path, const FolderAccess& access) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (f.fd < 0) return posixError("open", path, errno);
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return posixError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return errorf("%s no es un archivo corriente", path);
  if (st.st_nlink > 1) return errorf("%s tiene más de un nombre (un enlace duro)", path);
  if (Err e = giveOwner(f.fd, path, access)) return e;
  if (::fchmod(f.fd, fileMode(st.st_mode, othersRead(access, false))) != 0) return posixError("chmod", path, errno);
  return {};
}

Err createDirWithAccess(const std::string& dir, const FolderAccess& access) {
  mode_t mode = folderMode(othersRead(access, false));
  if (::mkdir(dir.c_str(), mode) != 0) return posixError("mkdir", dir, errno);
  // Whatever the umask took away.
  if (::chmod(dir.c_str(), mode) != 0) return posixError("chmod", dir, errno);
  return {};
}

Err writeFileWithAccess(const std::string& path, const std::string& data, const FolderAccess& access) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return posixError("remove", path, errno);
  mode_t mode = fileMode(0600, othersRead(access, false));
  Fd f;
  f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (f.fd < 0) return posixError("open", path, errno);
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(f.fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return posixError("write", path, errno);
    done += size_t(n);
  }
  if (::fsync(f.fd) != 0) return posixError("sync", path, errno);
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return posixError("close", path, errno);
  return {};
}

Err ownerSidOf(const std::string& path, std::string& sid) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return posixError("lstat", path, errno);
  sid = uidSid(st.st_uid);
  return {};
}

}  // namespace arcadel
