#include <unistd.h>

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

}  // namespace arcadel
