// Who may do what in the program's folders: the owner and access list of the
// state directory and of the staging folder, built as plain data and applied
// by the platform code, and the security identifiers (SIDs) of the accounts
// that appear in them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "error.h"

namespace arcadel {

// Well-known SIDs, the same on every Windows whatever its language.
extern const char* const sidSystem;          // S-1-5-18, LocalSystem
extern const char* const sidAdministrators;  // S-1-5-32-544, BUILTIN\Administrators
extern const char* const sidUsers;           // S-1-5-32-545, BUILTIN\Users

// Access masks of folders and files, as icacls names them.
constexpr uint32_t rightsFull = 0x001F01FF;         // F (FILE_ALL_ACCESS)
constexpr uint32_t rightsModify = 0x001301BF;       // M
constexpr uint32_t rightsReadExecute = 0x001200A9;  // RX

// One right granted to one account, inherited by the files and folders
// created inside (object and container inherit).
struct Grant {
  std::string sid;
  uint32_t mask = 0;
};

// A folder's security: its owner (empty: left as it is) and the complete,
// protected list of rights (nothing is inherited from the parent folder).
struct FolderAccess {
  std::string owner;
  std::vector<Grant> grants;
};

// The state directory: owned by Administrators; SYSTEM, Administrators and the
// user who runs setup (so that the nightly task, which runs without elevation,
// can write what an elevated setup created) have full control; Users may read
// and run (monitoring reads estado.json, Google Drive for desktop the archives).
FolderAccess stateDirAccess(const std::string& userSid);
// The staging folder, where the plain .bak files lie during a run: the same
// without Users. The SQL Server service gets its right apart (grantModify).
FolderAccess stagingAccess(const std::string& userSid);

// The Security Descriptor Definition Language form: "O:<owner>D:P(A;OICI;<mask>;;;<sid>)...".
std::string sddl(const FolderAccess& access);

// The SID of a Windows account as SQL Server reports its service account:
// "NT SERVICE\<name>" (virtual service accounts, derived from the name), the
// built-in service accounts by their English or Spanish names, else whatever
// the system's account database says. An error when none of them knows it.
Err accountSid(const std::string& account, std::string& sid);
// The SID of a service's virtual account "NT SERVICE\<service>": S-1-5-80-
// followed by the SHA-1 of the upper-cased name in UTF-16LE as five numbers
// (empty in the unlikely case that SHA-1 fails).
std::string serviceSid(const std::string& service);
// Whether this process runs as the Windows user whose SID the unelevated
// process passed on through the elevation prompt (letter case aside). True
// when none was passed; false when the own SID cannot be read. ownSid gets it.
bool sameWindowsUser(const std::string& callerSid, std::string& ownSid);

// --- Platform ---

// The SID of the account that runs this process. Linux stand-in: the Unix
// user's SID as Samba maps it, S-1-22-1-<uid>.
Err currentUserSid(std::string& sid);
// Looks the account name up in the system's account database.
Err lookupAccountSid(const std::string& account, std::string& sid);
// Gives dir the owner (when one is set) and the protected access list,
// replacing every right it had; everything inside gets the same owner and
// loses its own explicit rights, so that it inherits only the new list
// (TreeResetNamedSecurityInfoW). An owner that only an elevated process may set
// is left as it is when the folder already belongs to the current user. Does
// nothing on Linux.
Err applyAccess(const std::string& dir, const FolderAccess& access);
// Creates the folder dir (its parent exists) with its security descriptor
// (sddl(access)) in place from the first moment, so that no one can open it in
// between. Without elevation the owner is the creator. Linux: mkdir with mode
// 0700.
Err createDirWithAccess(const std::string& dir, const FolderAccess& access);
// The SID of the owner of path itself (a final link is not followed). Linux
// stand-in: root is Administrators, any other user S-1-22-1-<uid>.
Err ownerSidOf(const std::string& path, std::string& sid);

}  // namespace arcadel
