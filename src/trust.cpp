/*
 * Classifies each folder by what stands at its path and who owns it, then keeps, refuses, replaces
 * or creates it. The entry point at the end gets the current user's SID, builds the folder list
 * with the state directory first, and hands it to a loop that stops at the first error. The list
 * order matters: renaming the state directory takes its subfolders along, so they are then found
 * missing at their old paths.
 */
#include "trust.h"

#include "fs.h"
#include "layout.h"
#include "paths.h"
#include "text.h"

namespace arcadel {

bool trustedOwner(const std::string& ownerSid, const std::string& userSid) {
  // The empty check keeps an unknown user from matching an owner that is empty too.
  return ownerSid == sidSystem || ownerSid == sidAdministrators || (!userSid.empty() && ownerSid == userSid);
}

Err examineFolder(const std::string& dir, const std::string& userSid, FolderTrust& trust, std::string& owner) {
  owner.clear();
  FileInfo info;
  if (Err e = statPath(dir, info)) {
    // Absence is an answer, not a failure; on any other error trust is left unset.
    if (!isNotExist(e)) return e;
    trust = FolderTrust::Missing;
    return {};
  }
  // Tested before isDir and the owner, so a link is refused whatever it points to.
  if (info.isLink || info.reparsePoint) {
    trust = FolderTrust::Link;
    return {};
  }
  if (!info.isDir) {
    trust = FolderTrust::NotFolder;
    return {};
  }
  if (Err e = ownerSidOf(dir, owner)) return e;
  trust = trustedOwner(owner, userSid) ? FolderTrust::Trusted : FolderTrust::Foreign;
  return {};
}

std::string untrustedAside(const std::string& dir, const LocalTime& t) {
  // 5 March 2024 at 07:08:09 gives the ending "-20240305-070809".
  return format("%s.no-confiable-%04d%02d%02d-%02d%02d%02d", cleanPath(dir), t.year, t.month, t.day, t.hour, t.minute,
                t.second);
}

namespace {

// Only Foreign and Missing leave the switch by break and reach the creation at the end.
Err makeOne(const OwnFolder& f, const std::string& userSid, const LocalTime& t, std::vector<std::string>& notes) {
  FolderTrust trust;
  std::string owner;
  if (Err e = examineFolder(f.path, userSid, trust, owner)) return errorf("carpeta %s: %v", f.path, e);
  switch (trust) {
    case FolderTrust::Trusted:
      return {};
    case FolderTrust::Link:
      return errorf("%s es un enlace a otra carpeta (unión o enlace simbólico); Arcadel no escribe a través de "
                    "él. Quita el enlace (no lo que hay en su destino) y vuelve a ejecutarlo",
                    f.path);
    case FolderTrust::NotFolder:
      return errorf("%s no es una carpeta; quítalo y vuelve a ejecutarlo", f.path);
    case FolderTrust::Foreign: {
      std::string aside = untrustedAside(f.path, t);
      if (Err e = renameReplace(f.path, aside)) return errorf("no se pudo apartar %s: %v", f.path, e);
      // Noted before the new folder is made, so the rename is reported even if creation fails.
      notes.push_back(format("la carpeta %s era de otro usuario (%s): apartada como %s y creada de nuevo", f.path,
                             owner, aside));
      break;
    }
    case FolderTrust::Missing:
      if (!f.createMissing) return {};
      // Parents only: the folder itself is made below, with its access from the start.
      if (Err e = mkdirAll(dirName(f.path))) return errorf("carpeta %s: %v", dirName(f.path), e);
      break;
  }
  if (Err e = createDirWithAccess(f.path, f.access)) return errorf("carpeta %s: %v", f.path, e);
  return {};
}

}  // namespace

Err makeFoldersTrusted(const std::vector<OwnFolder>& folders, const std::string& userSid, const LocalTime& t,
                       std::vector<std::string>& notes) {
  // Folders handled before a failure stay as changed; nothing is rolled back.
  for (const OwnFolder& f : folders)
    if (Err e = makeOne(f, userSid, t, notes)) return e;
  return {};
}

std::vector<OwnFolder> stateFolders(const std::string& stateDir, const std::string& staging, const std::string& dest,
                                    const std::string& userSid) {
  FolderAccess state = stateDirAccess(userSid);
  std::vector<OwnFolder> out{{stateDir, state}};
  // Folders elsewhere are the clinic's choice, and not the program's to judge.
  if (!staging.empty() && pathWithin(staging, stateDir) && cleanPath(staging) != cleanPath(stateDir))
    out.push_back({staging, stagingAccess(userSid), false});
  // A destination equal to the state directory is already first in the list.
  if (!dest.empty() && pathWithin(dest, stateDir) && cleanPath(dest) != cleanPath(stateDir))
    out.push_back({dest, state, false});
  return out;
}

Err trustStateDirectory(std::vector<std::string>& notes) {
  std::string user;
  // Without the SID no folder is touched.
  if (Err e = currentUserSid(user)) return e;
  return makeFoldersTrusted(stateFolders(stateDir(), defaultStaging(), defaultDestination(), user), user, now(),
                            notes);
}

}  // namespace arcadel
