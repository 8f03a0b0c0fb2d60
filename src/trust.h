// Whether the program's own folders can be trusted before setup writes in
// them: any user may create a folder in ProgramData before setup runs, or put a
// link (a junction needs no privilege) where the state directory will be. And
// where an elevated command may write or delete: only in folders that setup
// made, reached through no link.
#pragma once

#include <string>
#include <vector>

#include "access.h"
#include "clock.h"
#include "error.h"

namespace arcadel {

enum class FolderTrust {
  Missing,       // nothing there yet
  Trusted,       // owned by SYSTEM, Administrators or the user who runs this, and no one else may write in it
  Link,          // a reparse point (junction, symbolic link, ...): writing could land in its target
  NotFolder,     // a file in the folder's place
  Foreign,       // a folder owned by anyone else
  OpenToOthers,  // a folder of a trusted owner in which someone else may write (or a volume without rights)
};

// Owners whose folders are kept: SYSTEM, Administrators and userSid.
bool trustedOwner(const std::string& ownerSid, const std::string& userSid);
// The rule: what the facts of a folder make of it for userSid; the accounts in
// also may write too (the SQL Server service in the staging folder). who gets
// the account that decided it (the owner, or the first other writer).
FolderTrust judgeFolder(const FolderFacts& facts, const std::string& userSid, const std::vector<std::string>& also,
                        std::string& who);
// How the folder dir stands (who: see judgeFolder).
Err examineFolder(const std::string& dir, const std::string& userSid, FolderTrust& trust, std::string& who,
                  const std::vector<std::string>& also = {});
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
// The same for the program folder, %ProgramFiles%\Arcadel, before setup
// places the program there.
Err trustProgramFolder(std::vector<std::string>& notes);

// The first element of path, from the top, that is a link; empty when there is
// none (a missing end of the path has none).
Err linkOnPath(const std::string& path, std::string& link);
// Where an elevated command writes or deletes under a folder named in the
// configuration: it must be expected (where setup puts it), reached through no
// link, and, when it exists, trusted (also: other accounts that may write).
// The error is the message for the clinic.
Err checkSetupFolder(const std::string& path, const std::string& expected, const std::vector<std::string>& also = {});
// The state directory before an elevated command writes or deletes in it: no
// link on its path, and trusted when it exists.
Err checkStateDirectory();
// The staging folder of the configuration before an elevated command writes
// or deletes in it: the state directory's "temporal", with the SQL Server
// service (serviceAccount) as the one other account that may write there.
Err checkStaging(const std::string& staging, const std::string& serviceAccount);

}  // namespace arcadel
