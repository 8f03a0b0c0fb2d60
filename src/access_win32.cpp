#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <vector>

#include "fs.h"
#include "paths.h"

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

// The binary form of an access: owner (may be null) and list.
struct Descriptor {
  LocalMem sd;
  PSID owner = nullptr;
  PACL dacl = nullptr;
};

Err descriptorOfText(const std::string& text, Descriptor& d) {
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(text).c_str(), SDDL_REVISION_1, &d.sd.p, nullptr))
    return windowsError("ConvertStringSecurityDescriptorToSecurityDescriptor");
  BOOL present = FALSE, defaulted = FALSE;
  if (!GetSecurityDescriptorDacl(d.sd.p, &present, &d.dacl, &defaulted) || !present)
    return windowsError("GetSecurityDescriptorDacl");
  GetSecurityDescriptorOwner(d.sd.p, &d.owner, &defaulted);
  return {};
}

Err descriptorOf(const FolderAccess& access, Descriptor& d) { return descriptorOfText(sddl(access), d); }

// Closes a handle on every way out.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// The entry itself, never what a link leads to. A folder is held without
// delete sharing, so that no one can rename it or put something else in its
// place while its security is being set. With change, the rights to set the
// owner and the list; without elevation the owner cannot be asked for, and
// the list is set as the entry's owner (ownerToo tells whether the right to
// set the owner was granted). Returns the Windows error, 0 on success.
DWORD openEntry(const std::string& path, bool change, bool dir, Handle& h, bool& ownerToo) {
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (dir ? 0 : FILE_SHARE_DELETE);
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
  std::wstring w = widenPath(path);
  ownerToo = false;
  if (change) {
    h.h = CreateFileW(w.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES, share, nullptr,
                      OPEN_EXISTING, flags, nullptr);
    if (h.h != INVALID_HANDLE_VALUE) {
      ownerToo = true;
      return 0;
    }
    if (GetLastError() != ERROR_ACCESS_DENIED) return GetLastError();
  }
  DWORD access = READ_CONTROL | FILE_READ_ATTRIBUTES | (change ? WRITE_DAC : 0);
  h.h = CreateFileW(w.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
  return h.h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
}

// What the handle is: its attributes, reparse tag and number of names.
struct EntryKind {
  FileInfo info;
  DWORD links = 1;
};

Err kindOf(HANDLE h, const std::string& path, EntryKind& k) {
  BY_HANDLE_FILE_INFORMATION bh;
  if (!GetFileInformationByHandle(h, &bh)) return windowsError("GetFileInformationByHandle", path);
  DWORD tag = 0;
  if (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO ti{};
    if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &ti, sizeof ti)) tag = ti.ReparseTag;
  }
  k.info = windowsFileKind(bh.dwFileAttributes, tag);
  k.links = bh.nNumberOfLinks;
  return {};
}

// Where the handle really is, as a plain path ("\\?\" taken off).
std::string finalPathOf(HANDLE h) {
  std::wstring buf(1024, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, buf.data(), DWORD(buf.size()), FILE_NAME_NORMALIZED);
  if (n == 0) return "";
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, buf.data(), DWORD(buf.size()), FILE_NAME_NORMALIZED);
    if (n == 0 || n >= buf.size()) return "";
  }
  buf.resize(n);
  std::string p = narrow(buf);
  if (startsWith(p, "\\\\?\\UNC\\")) return "\\\\" + p.substr(8);
  if (startsWith(p, "\\\\?\\")) return p.substr(4);
  return p;
}

// The folder opened is the one named: no link on the way led elsewhere. A
// system that cannot say where a handle is (an old file system) is believed.
Err reachedDirectly(HANDLE h, const std::string& path) {
  std::string actual = finalPathOf(h), wanted;
  if (actual.empty() || absolutePath(path, wanted)) return {};
  if (!samePath(actual, wanted)) return errorf("%s lleva a %s (un enlace en el camino)", path, actual);
  return {};
}

// Sets owner (when ownerToo and the descriptor has one) and list on the open
// handle, exactly as given: the system passes nothing on by itself.
Err setOnHandle(HANDLE h, const std::string& path, const Descriptor& d, bool ownerToo, bool isProtected) {
  if (d.owner && ownerToo && !SetKernelObjectSecurity(h, OWNER_SECURITY_INFORMATION, d.sd.p)) {
    DWORD code = GetLastError();
    // Without elevation no group may become the owner; an entry that this
    // user owns stays theirs, which the list below makes no weaker.
    if (code != ERROR_INVALID_OWNER && code != ERROR_ACCESS_DENIED && code != ERROR_PRIVILEGE_NOT_HELD)
      return windowsError("set owner", path, code);
  }
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | (isProtected ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                       : UNPROTECTED_DACL_SECURITY_INFORMATION);
  if (!SetKernelObjectSecurity(h, what, d.sd.p)) return windowsError("set access list", path);
  return {};
}

bool ownedByCurrentUser(HANDLE h) {
  PSID current = nullptr;
  LocalMem currentSd;
  std::vector<char> user;
  return GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &current, nullptr, nullptr, nullptr,
                         &currentSd.p) == ERROR_SUCCESS &&
         !tokenUser(user) && current && EqualSid(current, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
}

// Checked through the handle the list is set on: only a folder of SYSTEM,
// Administrators or the current user gets one (anyone else's is set aside
// by the caller first).
Err ownedByTrusted(HANDLE h, const std::string& path) {
  PSID owner = nullptr;
  LocalMem sd;
  if (DWORD code =
          GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd.p))
    return windowsError("GetSecurityInfo", path, code);
  std::string sid = owner ? sidText(owner) : "", me;
  if (sid == sidSystem || sid == sidAdministrators || (!currentUserSid(me) && equalFold(sid, me))) return {};
  return errorf("%s es de otro usuario (%s)", path, sid);
}

// An owner given but not set is only fine on an entry of the current user.
Err ownerCheck(HANDLE h, const std::string& path, const FolderAccess& access, bool ownerToo) {
  if (access.owner.empty() || ownerToo || ownedByCurrentUser(h)) return {};
  return windowsError("set owner", path, ERROR_ACCESS_DENIED);
}

const OwnEntry* ownEntryFor(const std::vector<OwnEntry>& own, const std::string& name) {
  for (const OwnEntry& o : own)
    if (equalFold(o.name, name)) return &o;
  return nullptr;
}

// Everything inside the open folder dir gets what access passes on (own:
// entries directly inside with their own list, or set apart). Links are not
// followed and not changed, nor is a file with more than one name: its other
// name may lie anywhere.
Err resetInside(const std::string& dir, const FolderAccess& access, const std::vector<OwnEntry>& own) {
  std::vector<DirEntry> entries;
  if (Err e = listDir(dir, entries)) return e;
  Descriptor asFile, asFolder;
  if (Err e = descriptorOfText(inheritedSddl(access, false), asFile)) return e;
  if (Err e = descriptorOfText(inheritedSddl(access, true), asFolder)) return e;
  FolderAccess passedOn = access;
  passedOn.grants.clear();
  for (const Grant& g : access.grants)
    if (g.inherit != Inherit::ThisObject) passedOn.grants.push_back(g);
  for (const DirEntry& d : entries) {
    const OwnEntry* special = ownEntryFor(own, d.name);
    if (d.info.reparsePoint && d.info.isLink) continue;
    if (special && special->skip) continue;
    std::string path = joinPath(dir, d.name);
    Handle h;
    bool ownerToo = false;
    if (DWORD code = openEntry(path, true, d.info.isDir, h, ownerToo)) {
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) continue;  // gone meanwhile
      return windowsError("open", path, code);
    }
    EntryKind k;
    if (Err e = kindOf(h.h, path, k)) return e;
    if (k.info.isLink || (!k.info.isDir && k.links > 1)) continue;
    if (special) {
      Descriptor d2;
      if (Err e = descriptorOf(special->access, d2)) return e;
      if (Err e = setOnHandle(h.h, path, d2, ownerToo, true)) return e;
      if (k.info.isDir)
        if (Err e = resetInside(path, special->access, {})) return e;
      continue;
    }
    if (Err e = setOnHandle(h.h, path, k.info.isDir ? asFolder : asFile, ownerToo, false)) return e;
    if (!k.info.isDir) continue;
    if (Err e = reachedDirectly(h.h, path)) return e;
    if (Err e = resetInside(path, passedOn, {})) return e;
  }
  return {};
}

}  // namespace

Err folderFacts(const std::string& dir, FolderFacts& facts) {
  facts = FolderFacts{};
  Handle h;
  bool ownerToo = false;
  if (DWORD code = openEntry(dir, false, true, h, ownerToo)) {
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
    return windowsError("open", dir, code);
  }
  facts.exists = true;
  EntryKind k;
  if (Err e = kindOf(h.h, dir, k)) return e;
  // The directory entry says it too, and a handle that ended up elsewhere
  // than the path names went through a link (a system that opens a link's
  // target in spite of the flag: Wine).
  FileInfo entry;
  bool entryIsLink = !statPath(dir, entry) && entry.reparsePoint;
  bool elsewhere = bool(reachedDirectly(h.h, dir));
  facts.isLink = k.info.isLink || (entryIsLink && entry.isLink) || elsewhere;
  facts.reparsePoint = k.info.reparsePoint || entryIsLink || elsewhere;
  facts.isDir = k.info.isDir || (k.info.reparsePoint && !k.info.isLink && !k.info.isRegular);
  if (!facts.isDir || facts.reparsePoint) return {};
  PSID owner = nullptr;
  PACL dacl = nullptr;
  LocalMem sd;
  DWORD code = GetSecurityInfo(h.h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                               nullptr, &dacl, nullptr, &sd.p);
  if (code != ERROR_SUCCESS) return windowsError("GetSecurityInfo", dir, code);
  facts.owner = owner ? sidText(owner) : "";
  if (!dacl) {
    facts.writers.push_back(sidEveryone);  // no list at all: everyone may do everything
  } else {
    for (DWORD i = 0; i < dacl->AceCount; i++) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) continue;
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || !(allowed->Mask & rightsThatWrite)) continue;
      std::string sid = sidText(reinterpret_cast<PSID>(&allowed->SidStart));
      if (std::find(facts.writers.begin(), facts.writers.end(), sid) == facts.writers.end())
        facts.writers.push_back(sid);
    }
  }
  DWORD volumeFlags = 0;
  if (GetVolumeInformationByHandleW(h.h, nullptr, 0, nullptr, nullptr, &volumeFlags, nullptr, 0))
    facts.holdsRights = volumeFlags & FILE_PERSISTENT_ACLS;
  return {};
}

Err applyAccess(const std::string& dir, const FolderAccess& access, const std::vector<OwnEntry>& own) {
  Descriptor d;
  if (Err e = descriptorOf(access, d)) return e;
  PrivilegesOn privileges{SE_TAKE_OWNERSHIP_NAME, SE_RESTORE_NAME, SE_BACKUP_NAME};
  Handle h;
  bool ownerToo = false;
  if (DWORD code = openEntry(dir, true, true, h, ownerToo)) return windowsError("open", dir, code);
  EntryKind k;
  if (Err e = kindOf(h.h, dir, k)) return e;
  if (k.info.reparsePoint) return errorf("%s es un enlace a otra carpeta o un punto de reanálisis", dir);
  if (!k.info.isDir) return errorf("%s no es una carpeta", dir);
  if (Err e = reachedDirectly(h.h, dir)) return e;
  if (Err e = ownedByTrusted(h.h, dir)) return e;
  if (Err e = setOnHandle(h.h, dir, d, ownerToo, true)) return e;
  if (Err e = ownerCheck(h.h, dir, access, ownerToo)) return e;
  // What lies inside loses its own owner and rights: someone who placed a
  // file or folder there before keeps nothing on it.
  return resetInside(dir, access, own);
}

Err applyFileAccess(const std::string& path, const FolderAccess& access) {
  Descriptor d;
  if (Err e = descriptorOf(access, d)) return e;
  PrivilegesOn privileges{SE_TAKE_OWNERSHIP_NAME, SE_RESTORE_NAME};
  Handle h;
  bool ownerToo = false;
  if (DWORD code = openEntry(path, true, false, h, ownerToo)) return windowsError("open", path, code);
  EntryKind k;
  if (Err e = kindOf(h.h, path, k)) return e;
  if (k.info.reparsePoint || k.info.isDir) return errorf("%s no es un archivo corriente", path);
  if (k.links > 1) return errorf("%s tiene más de un nombre (un enlace duro)", path);
  if (Err e = setOnHandle(h.h, path, d, ownerToo, true)) return e;
  return ownerCheck(h.h, path, access, ownerToo);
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

Err writeFileWithAccess(const std::string& path, const std::string& data, const FolderAccess& access) {
  // What lay under the name (a link, a file of someone else) is removed, never written through.
  if (Err e = removeFile(path); e && !isNotExist(e)) return e;
  std::wstring w = widenPath(path);
  FolderAccess withOwner = access;
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD code = 0;
  for (int attempt = 0; attempt < 2 && h == INVALID_HANDLE_VALUE; attempt++) {
    Descriptor d;
    if (Err e = descriptorOf(withOwner, d)) return e;
    SECURITY_ATTRIBUTES sa{sizeof(sa), d.sd.p, FALSE};
    PrivilegesOn privileges{SE_RESTORE_NAME};
    h = CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    code = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (code != ERROR_INVALID_OWNER || withOwner.owner.empty()) break;
    withOwner.owner.clear();
  }
  if (h == INVALID_HANDLE_VALUE) return windowsError("open", path, code);
  File f;
  f.handle_ = reinterpret_cast<intptr_t>(h);
  f.path_ = path;
  Err e = f.write(data);
  if (!e) e = f.sync();
  if (Err c = f.close(); c && !e) e = c;
  return e;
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
