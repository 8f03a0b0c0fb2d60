#include "access.h"

#include "crypto.h"
#include "text.h"

namespace arcadel {

const char* const sidSystem = "S-1-5-18";
const char* const sidAdministrators = "S-1-5-32-544";
const char* const sidUsers = "S-1-5-32-545";
const char* const sidEveryone = "S-1-1-0";
const char* const sidCreatorOwner = "S-1-3-0";
const char* const sidOwnerRights = "S-1-3-4";

namespace {

// SYSTEM and Administrators: full control of everything inside.
FolderAccess administered() {
  FolderAccess a;
  a.owner = sidAdministrators;
  a.grants = {{sidSystem, rightsFull}, {sidAdministrators, rightsFull}};
  return a;
}

const char* inheritFlags(Inherit i) {
  switch (i) {
    case Inherit::Everything: return "OICI";
    case Inherit::FilesInside: return "OIIO";
    case Inherit::ThisObject: break;
  }
  return "";
}

std::string ace(const char* flags, const Grant& g) { return format("(A;%s;0x%x;;;%s)", flags, g.mask, g.sid); }

}  // namespace

FolderAccess programFolderAccess() {
  FolderAccess a = administered();
  a.grants.push_back({sidUsers, rightsReadExecute});
  return a;
}

FolderAccess stateDirAccess(const std::string& userSid) {
  FolderAccess a = administered();
  a.grants.push_back({userSid, rightsListAndAddFiles, Inherit::ThisObject});
  a.grants.push_back({userSid, rightsModify, Inherit::FilesInside});
  return a;
}

FolderAccess stateFileAccess(const std::string& userSid) {
  FolderAccess a = administered();
  for (Grant& g : a.grants) g.inherit = Inherit::ThisObject;
  a.grants.push_back({userSid, rightsRead, Inherit::ThisObject});
  return a;
}

FolderAccess stagingAccess(const std::string& userSid) {
  FolderAccess a = administered();
  a.grants.push_back({userSid, rightsModify});
  return a;
}

FolderAccess destinationFolderAccess(const std::string& userSid) { return stagingAccess(userSid); }

std::string sddl(const FolderAccess& access) {
  std::string s;
  if (!access.owner.empty()) s += "O:" + access.owner;
  s += "D:P";
  for (const Grant& g : access.grants) s += ace(inheritFlags(g.inherit), g);
  return s;
}

std::string inheritedSddl(const FolderAccess& access, bool isDir) {
  std::string s;
  if (!access.owner.empty()) s += "O:" + access.owner;
  s += "D:AI";
  for (const Grant& g : access.grants) {
    if (g.inherit == Inherit::ThisObject) continue;
    if (!isDir) s += ace("ID", g);
    else s += ace(g.inherit == Inherit::Everything ? "OICIID" : "OIIOID", g);
  }
  return s;
}

bool allowedWriter(const std::string& sid, const std::string& userSid, const std::vector<std::string>& also) {
  for (const char* own : {sidSystem, sidAdministrators, sidCreatorOwner, sidOwnerRights})
    if (sid == own) return true;
  if (!userSid.empty() && equalFold(sid, userSid)) return true;
  for (const std::string& a : also)
    if (!a.empty() && equalFold(sid, a)) return true;
  return false;
}

std::string serviceSid(const std::string& service) {
  std::string utf16 = utf16leBytes(toUpper(service));
  uint8_t h[20] = {};
  if (sha1(utf16.data(), utf16.size(), h)) return "";
  std::string sid = "S-1-5-80";
  for (int i = 0; i < 5; i++) {
    uint32_t v =
        uint32_t(h[4 * i]) | uint32_t(h[4 * i + 1]) << 8 | uint32_t(h[4 * i + 2]) << 16 | uint32_t(h[4 * i + 3]) << 24;
    sid += format("-%d", uint64_t(v));
  }
  return sid;
}

Err accountSid(const std::string& account, std::string& sid) {
  sid.clear();
  std::string name = trimSpace(account);
  // Virtual service accounts: the SID comes from the service name alone.
  const std::string servicePrefix = "nt service\\";
  if (name.size() > servicePrefix.size() && equalFold(name.substr(0, servicePrefix.size()), servicePrefix)) {
    sid = serviceSid(name.substr(servicePrefix.size()));
    return sid.empty() ? errorf("SID de %s: SHA-1 no disponible", name) : Err{};
  }
  // The built-in service accounts, whose names a Spanish Windows translates.
  static const struct {
    const char* name;
    const char* sid;
  } builtIn[] = {
      {"LocalSystem", "S-1-5-18"},
      {"NT AUTHORITY\\SYSTEM", "S-1-5-18"},
      {"NT AUTHORITY\\LocalService", "S-1-5-19"},
      {"NT AUTHORITY\\LOCAL SERVICE", "S-1-5-19"},
      {"NT AUTHORITY\\SERVICIO LOCAL", "S-1-5-19"},
      {"NT AUTHORITY\\NetworkService", "S-1-5-20"},
      {"NT AUTHORITY\\NETWORK SERVICE", "S-1-5-20"},
      {"NT AUTHORITY\\SERVICIO DE RED", "S-1-5-20"},
  };
  for (const auto& b : builtIn) {
    if (equalFold(name, b.name)) {
      sid = b.sid;
      return {};
    }
  }
  // ".\name" is a local account, which the account database knows without the dot.
  if (startsWith(name, ".\\")) name = name.substr(2);
  return lookupAccountSid(name, sid);
}

bool sameWindowsUser(const std::string& callerSid, std::string& ownSid) {
  ownSid.clear();
  if (callerSid.empty()) return true;
  if (Err e = currentUserSid(ownSid)) {
    ownSid.clear();
    return false;
  }
  return equalFold(ownSid, callerSid);
}

}  // namespace arcadel
