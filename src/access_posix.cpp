#include <errno.h>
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

// Folder access lists are a Windows matter; the folders keep their Unix modes.
Err applyAccess(const std::string&, const FolderAccess&) { return {}; }

Err createDirWithAccess(const std::string& dir, const FolderAccess&) {
  if (::mkdir(dir.c_str(), 0700) != 0) return posixError("mkdir", dir, errno);
  return {};
}

Err ownerSidOf(const std::string& path, std::string& sid) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return posixError("lstat", path, errno);
  sid = st.st_uid == 0 ? sidAdministrators : format("S-1-22-1-%d", uint64_t(st.st_uid));
  return {};
}

}  // namespace arcadel
