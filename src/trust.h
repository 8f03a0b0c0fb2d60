// Whether the program's own folders can be trusted before setup writes in
// them: any user may create a folder in ProgramData before setup runs, or put a
// link (a junction needs no privilege) where the state directory will be.
#pragma once

#include <string>
#include <vector>

#include "access.h"
#include "clock.h"
#include "error.h"

namespace arcadel {

enum class FolderTrust {
  Missing,    // nothing there yet
  Trusted,    // a folder owned by SYSTEM, Administrators or the user who runs this
  Link,       // a reparse point (junction, symbolic link, ...): writing could land in its target
  NotFolder,  // a file in the folder's place
  Foreign,    // a folder owned by anyone else
};

// Owners whose folders are kept: SYSTEM, Administrators and userSid.
bool trustedOwner(const std::string& ownerSid, const std::string& userSid);
// How the folder dir stands (owner gets its owner's SID when it is a folder).
Err examineFolder(const std::string& dir, const std::string& userSid, FolderTrust& trust, std::string& owner);
// The name that an untrusted folder is given aside: "<dir>.no-confiable-YYYYMMDD-HHMMSS".
std::string untrustedAside(const std::string& dir, const LocalTime& t);

// One folder to make trusted, and the access it is created with.
struct OwnFolder {
  std::string path;
  FolderAccess access;
  bool createMissing = true;  // else a missing folder is left to its own step
};

// Makes the folders trusted, in order (the state directory first, then the
// folders that lie inside it), before anything is written in them: a link is
// refused and nothing is done in its target or after it; a folder of another
// owner is renamed aside and made anew; a missing one is created with its
// access in place (its parents as plain folders) unless createMissing is off. notes gets one line per
// folder renamed, for the log and the console.
Err makeFoldersTrusted(const std::vector<OwnFolder>& folders, const std::string& userSid, const LocalTime& t,
                       std::vector<std::string>& notes);

// The state directory and, when they lie inside it, the staging and
// destination folders, with the access that setup gives them (the destination
// inherits the state directory's).
std::vector<OwnFolder> stateFolders(const std::string& stateDir, const std::string& staging, const std::string& dest,
                                    const std::string& userSid);

// The step that setup and the installer take before anything else: the state
// directory and its own "temporal" and "copias" made trusted for the current
// user. On failure, the message for the clinic (Spanish, one line).
Err trustStateDirectory(std::vector<std::string>& notes);

}  // namespace arcadel
