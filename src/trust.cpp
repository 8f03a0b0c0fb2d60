#include "trust.h"

#include "backup_login.h"
#include "fs.h"
#include "layout.h"
#include "paths.h"
#include "text.h"

namespace arcadel {

bool trustedOwner(const std::string& ownerSid, const std::string& userSid) {
  return ownerSid == sidSystem || ownerSid == sidAdministrators || (!userSid.empty() && equalFold(ownerSid, userSid));
}

FolderTrust judgeFolder(const FolderFacts& facts, const std::string& userSid, const std::vector<std::string>& also,
                        std::string& who) {
  who.clear();
  if (!facts.exists) return FolderTrust::Missing;
  // A folder of the program's own is never a reparse point of any kind.
  if (facts.isLink || facts.reparsePoint) return FolderTrust::Link;
  if (!facts.isDir) return FolderTrust::NotFolder;
  who = facts.owner;
  if (!trustedOwner(facts.owner, userSid)) return FolderTrust::Foreign;
  if (!facts.holdsRights) {
    who = sidEveryone;
    return FolderTrust::OpenToOthers;
  }
  for (const std::string& w : facts.writers) {
    if (allowedWriter(w, userSid, also)) continue;
    who = w;
    return FolderTrust::OpenToOthers;
  }
  return FolderTrust::Trusted;
}

Err examineFolder(const std::string& dir, const std::string& userSid, FolderTrust& trust, std::string& who,
                  const std::vector<std::string>& also) {
  FolderFacts facts;
  if (Err e = folderFacts(dir, facts)) return e;
  trust = judgeFolder(facts, userSid, also, who);
  return {};
}

std::string untrustedAside(const std::string& dir, const LocalTime& t) {
  // 5 March 2024 at 07:08:09 gives the ending "-20240305-070809".
  return format("%s.no-confiable-%04d%02d%02d-%02d%02d%02d", cleanPath(dir), t.year, t.month, t.day, t.hour, t.minute,
                t.second);
}

namespace {

Err linkRefused(const std::string& path) {
  return errorf(
      "%s es un enlace a otra carpeta (unión o enlace simbólico); Arcadel no escribe a través de "
      "él. Quita el enlace (no lo que hay en su destino) y vuelve a ejecutarlo",
      path);
}

Err makeOne(const OwnFolder& f, const std::string& userSid, const LocalTime& t, std::vector<std::string>& notes) {
  FolderTrust trust;
  std::string who;
  if (Err e = examineFolder(f.path, userSid, trust, who)) return errorf("carpeta %s: %v", f.path, e);
  switch (trust) {
    case FolderTrust::Trusted: return {};
    case FolderTrust::Link: return linkRefused(f.path);
    case FolderTrust::NotFolder: return errorf("%s no es una carpeta; quítalo y vuelve a ejecutarlo", f.path);
    case FolderTrust::Foreign:
    case FolderTrust::OpenToOthers: {
      // What someone else could write in may hold anything: it goes aside whole.
      std::string aside = untrustedAside(f.path, t);
      if (Err e = renameReplace(f.path, aside)) return errorf("no se pudo apartar %s: %v", f.path, e);
      const char* why = trust == FolderTrust::Foreign ? "era de otro usuario" : "la podían cambiar otros usuarios";
      notes.push_back(format("la carpeta %s %s (%s): apartada como %s y creada de nuevo", f.path, why, who, aside));
      break;
    }
    case FolderTrust::Missing:
      if (!f.createMissing) return {};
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
  std::vector<OwnFolder> out{{stateDir, stateDirAccess(userSid)}};
  // Folders elsewhere are the clinic's choice, and not the program's to judge.
  if (!staging.empty() && pathWithin(staging, stateDir) && cleanPath(staging) != cleanPath(stateDir))
    out.push_back({staging, stagingAccess(userSid), false});
  if (!dest.empty() && pathWithin(dest, stateDir) && cleanPath(dest) != cleanPath(stateDir))
    out.push_back({dest, destinationFolderAccess(userSid), false});
  return out;
}

Err trustStateDirectory(std::vector<std::string>& notes) {
  std::string user;
  if (Err e = currentUserSid(user)) return e;
  std::string link;
  if (Err e = linkOnPath(dirName(stateDir()), link)) return e;
  if (!link.empty()) return linkRefused(link);
  return makeFoldersTrusted(stateFolders(stateDir(), defaultStaging(), defaultDestination(), user), user, now(), notes);
}

Err trustProgramFolder(std::vector<std::string>& notes) {
  std::string user;
  if (Err e = currentUserSid(user)) return e;
  std::string link;
  if (Err e = linkOnPath(dirName(programDir()), link)) return e;
  if (!link.empty()) return linkRefused(link);
  return makeFoldersTrusted({{programDir(), programFolderAccess()}}, user, now(), notes);
}

Err linkOnPath(const std::string& path, std::string& link) {
  link.clear();
  std::string abs;
  if (Err e = absolutePath(path, abs)) return e;
  // From the top down: the first link decides where everything below it lies.
  std::vector<std::string> chain;
  for (std::string p = abs;; p = dirName(p)) {
    chain.push_back(p);
    if (dirName(p) == p) break;
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    FileInfo info;
    if (Err e = statPath(*it, info)) {
      if (isNotExist(e)) return {};
      return e;
    }
    if (info.isLink) {
      link = *it;
      return {};
    }
  }
  return {};
}

Err checkSetupFolder(const std::string& path, const std::string& expected, const std::vector<std::string>& also) {
  if (!samePath(path, expected))
    return errorf(
        "la carpeta %s de la configuración no es la que preparó la instalación (%s); Arcadel no escribe "
        "ni borra en ella. Vuelve a ejecutar el instalador",
        path, expected);
  std::string link;
  if (Err e = linkOnPath(path, link)) return errorf("carpeta %s: %v", path, e);
  if (!link.empty()) return linkRefused(link);
  std::string user;
  if (Err e = currentUserSid(user)) return e;
  FolderTrust trust;
  std::string who;
  if (Err e = examineFolder(path, user, trust, who, also)) return errorf("carpeta %s: %v", path, e);
  switch (trust) {
    case FolderTrust::Missing:
    case FolderTrust::Trusted: return {};
    case FolderTrust::Link: return linkRefused(path);
    case FolderTrust::NotFolder: return errorf("%s no es una carpeta; quítalo y vuelve a ejecutarlo", path);
    case FolderTrust::Foreign:
      return errorf(
          "la carpeta %s es de otro usuario (%s); Arcadel no escribe ni borra en ella. Vuelve a ejecutar "
          "el instalador",
          path, who);
    case FolderTrust::OpenToOthers: break;
  }
  return errorf(
      "en la carpeta %s pueden escribir otros usuarios (%s); Arcadel no escribe ni borra en ella. Vuelve "
      "a ejecutar el instalador",
      path, who);
}

Err checkStateDirectory() { return checkSetupFolder(stateDir(), stateDir()); }

Err checkStaging(const std::string& staging, const std::string& serviceAccount) {
  std::vector<std::string> also;
  if (std::string sid; serviceNeedsGrant(serviceAccount) && !accountSid(serviceAccount, sid)) also.push_back(sid);
  return checkSetupFolder(staging, defaultStaging(), also);
}

}  // namespace arcadel
