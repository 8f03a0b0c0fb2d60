#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "access.h"
#include "text.h"
#include "wide_win32.h"

namespace arcadel {

namespace {

std::string sidText(PSID sid) {
  wchar_t* s = nullptr;
  if (!ConvertSidToStringSidW(sid, &s)) return "";
  std::string out = narrow(s);
  LocalFree(s);
  return out;
}

// The process token's user, as a binary SID.
Err tokenUser(std::vector<char>& buf) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return windowsError("OpenProcessToken");
  DWORD n = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &n);
  buf.assign(n, 0);
  BOOL ok = n > 0 && GetTokenInformation(token, TokenUser, buf.data(), n, &n);
  DWORD code = GetLastError();
  CloseHandle(token);
  if (!ok) return windowsError("GetTokenInformation", code);
  return {};
}

// Turns the named privileges on where the token holds them (an elevated
// administrator's does: taking ownership and restoring files), and back off at
// the end of the scope. A folder that someone else created and closed to us
// can then still be taken over.
struct PrivilegesOn {
  HANDLE token = nullptr;
  std::vector<char> previous;
  explicit PrivilegesOn(std::initializer_list<const wchar_t*> names) {
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
      token = nullptr;
      return;
    }
    std::vector<char> buf(sizeof(TOKEN_PRIVILEGES) + names.size() * sizeof(LUID_AND_ATTRIBUTES));
    auto* tp = reinterpret_cast<TOKEN_PRIVILEGES*>(buf.data());
    tp->PrivilegeCount = 0;
    for (const wchar_t* n : names) {
      LUID luid;
      if (!LookupPrivilegeValueW(nullptr, n, &luid)) continue;
      tp->Privileges[tp->PrivilegeCount].Luid = luid;
      tp->Privileges[tp->PrivilegeCount].Attributes = SE_PRIVILEGE_ENABLED;
      tp->PrivilegeCount++;
    }
    previous.assign(buf.size(), 0);
    DWORD n = 0;
    if (!AdjustTokenPrivileges(token, FALSE, tp, DWORD(previous.size()),
                               reinterpret_cast<TOKEN_PRIVILEGES*>(previous.data()), &n))
      previous.clear();
  }
  ~PrivilegesOn() {
    if (token && !previous.empty())
      AdjustTokenPrivileges(token, FALSE, reinterpret_cast<TOKEN_PRIVILEGES*>(previous.data()), 0, nullptr, nullptr);
    if (token) CloseHandle(token);
  }
};

struct LocalMem {
  HLOCAL p = nullptr;
  ~LocalMem() {
    if (p) LocalFree(p);
  }
};

}  // namespace

Err currentUserSid(std::string& sid) {
  std::vector<char> buf;
  if (Err e = tokenUser(buf)) return e;
  sid = sidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
  if (sid.empty()) return windowsError("ConvertSidToStringSid");
  return {};
}

Err lookupAccountSid(const std::string& account, std::string& sid) {
  std::wstring name = widen(account);
  DWORD sidSize = 0, domainSize = 0;
  SID_NAME_USE use;
  LookupAccountNameW(nullptr, name.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
  if (sidSize == 0) return windowsError("LookupAccountName", account);
  std::vector<char> buf(sidSize);
  std::wstring domain(domainSize + 1, L'\0');
  if (!LookupAccountNameW(nullptr, name.c_str(), buf.data(), &sidSize, domain.data(), &domainSize, &use))
    return windowsError("LookupAccountName", account);
  sid = sidText(buf.data());
  if (sid.empty()) return windowsError("ConvertSidToStringSid");
  return {};
}

namespace {

// The binary form of a folder's access: owner (may be null) and list.
struct Descriptor {
  LocalMem sd;
  PSID owner = nullptr;
  PACL dacl = nullptr;
};

Err descriptorOf(const FolderAccess& access, Descriptor& d) {
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl(access)).c_str(), SDDL_REVISION_1, &d.sd.p,
                                                            nullptr))
    return windowsError("ConvertStringSecurityDescriptorToSecurityDescriptor");
  BOOL present = FALSE, defaulted = FALSE;
  if (!GetSecurityDescriptorDacl(d.sd.p, &present, &d.dacl, &defaulted) || !present)
    return windowsError("GetSecurityDescriptorDacl");
  GetSecurityDescriptorOwner(d.sd.p, &d.owner, &defaulted);
  return {};
}

bool ownedByCurrentUser(std::wstring& path) {
  PSID current = nullptr;
  LocalMem currentSd;
  std::vector<char> user;
  return GetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &current, nullptr, nullptr,
                               nullptr, &currentSd.p) == ERROR_SUCCESS &&
         !tokenUser(user) && current && EqualSid(current, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
}

}  // namespace

Err applyAccess(const std::string& dir, const FolderAccess& access) {
  std::wstring path = widen(dir);
  Descriptor d;
  if (Err e = descriptorOf(access, d)) return e;

  PrivilegesOn privileges{SE_TAKE_OWNERSHIP_NAME, SE_RESTORE_NAME};
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  if (d.owner) {
    DWORD code = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, d.owner, nullptr,
                                       nullptr, nullptr);
    // Without elevation no group may become the owner; a folder that this
    // user created stays theirs, which the list below makes no weaker.
    if (code == ERROR_SUCCESS)
      what |= OWNER_SECURITY_INFORMATION;
    else if (!ownedByCurrentUser(path))
      return windowsError("set owner", dir, code);
  }
  DWORD code = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, d.dacl, nullptr);
  if (code != ERROR_SUCCESS) return windowsError("set access list", dir, code);
  // What lies inside loses its own owner and rights: someone who placed a
  // file or folder there before keeps nothing on it.
  code = TreeResetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, what,
                                     (what & OWNER_SECURITY_INFORMATION) ? d.owner : nullptr, nullptr, d.dacl, nullptr,
                                     FALSE, nullptr, ProgressInvokeNever, nullptr);
  if (code != ERROR_SUCCESS) return windowsError("reset access inside", dir, code);
  return {};
}

Err createDirWithAccess(const std::string& dir, const FolderAccess& access) {
  std::wstring path = widenPath(dir);
  FolderAccess withOwner = access;
  for (int attempt = 0; attempt < 2; attempt++) {
    Descriptor d;
    if (Err e = descriptorOf(withOwner, d)) return e;
    SECURITY_ATTRIBUTES sa{sizeof(sa), d.sd.p, FALSE};
    PrivilegesOn privileges{SE_RESTORE_NAME};
    if (CreateDirectoryW(path.c_str(), &sa)) return {};
    DWORD code = GetLastError();
    // Only an elevated process may name a group as the owner: without
    // elevation the creator owns the folder, with the same list.
    if (code != ERROR_INVALID_OWNER || withOwner.owner.empty()) return windowsError("CreateDirectory", dir, code);
    withOwner.owner.clear();
  }
  return windowsError("CreateDirectory", dir, ERROR_INVALID_OWNER);
}

Err ownerSidOf(const std::string& path, std::string& sid) {
  // The entry itself: a junction or link is not followed.
  HANDLE h = CreateFileW(widenPath(path).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return windowsError("CreateFile", path);
  PSID owner = nullptr;
  LocalMem sd;
  DWORD code = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd.p);
  CloseHandle(h);
  if (code != ERROR_SUCCESS) return windowsError("GetSecurityInfo", path, code);
  sid = owner ? sidText(owner) : "";
  if (sid.empty()) return windowsError("ConvertSidToStringSid");
  return {};
}

}  // namespace arcadel
