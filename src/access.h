// Who may do what in the program's folders and files: the owner and access
// list of each, built as plain data and applied by the platform code through
// one handle that never follows a link, the facts that decide whether a folder
// can be trusted, and the security identifiers (SIDs) of the accounts that
// appear in them.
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
extern const char* const sidEveryone;        // S-1-1-0
extern const char* const sidCreatorOwner;    // S-1-3-0: stands for whoever creates an object inside
extern const char* const sidOwnerRights;     // S-1-3-4: the object's owner

// Access masks of folders and files, as icacls names them.
constexpr uint32_t rightsFull = 0x001F01FF;         // F (FILE_ALL_ACCESS)
constexpr uint32_t rightsModify = 0x001301BF;       // M
constexpr uint32_t rightsReadExecute = 0x001200A9;  // RX
constexpr uint32_t rightsRead = 0x00120089;         // R
// RX and "create files" (WD on a folder): list the folder and add files to it,
// but neither add folders nor delete or rename what others made there.
constexpr uint32_t rightsListAndAddFiles = 0x001200AB;
// Every bit that lets its holder change a file or folder, its entries, its
// attributes, its list or its owner (GENERIC_WRITE and GENERIC_ALL included).
constexpr uint32_t rightsThatWrite = 0x500D0156;

// How a right reaches what lies inside a folder.
enum class Inherit {
  Everything,   // the folder and every file and folder created inside (OICI)
  ThisObject,   // the folder (or the file) alone
  FilesInside,  // only the files created inside, not the folder itself (OIIO)
};

// One right granted to one account.
struct Grant {
  std::string sid;
  uint32_t mask = 0;
  Inherit inherit = Inherit::Everything;
};

// The security of a folder or a file: its owner (empty: left as it is) and the
// complete, protected list of rights (nothing is inherited from the parent).
struct FolderAccess {
  std::string owner;
  std::vector<Grant> grants;
};

// The installed program, %ProgramFiles%\Arcadel: administrators write, users
// read and run, as every program folder.
FolderAccess programFolderAccess();
// The state directory: owned by Administrators; SYSTEM and Administrators have
// full control; the user who runs setup may list it and add files to it, and
// modify the files it holds (estado.json, the log, the run lock, the ledger:
// what the nightly run writes, unelevated). No other account has any right.
FolderAccess stateDirAccess(const std::string& userSid);
// A file of the state directory that only an elevated command writes
// (config.json, prueba.json, ...): the user who runs setup may only read it.
FolderAccess stateFileAccess(const std::string& userSid);
// The staging folder, where the plain .bak files lie during a run: SYSTEM and
// Administrators full control, the setup user Modify. The SQL Server service
// gets its right apart (grantModify).
FolderAccess stagingAccess(const std::string& userSid);
// A folder of archives: "copias" in the state directory, and any destination
// folder that setup creates. The same as the staging folder: no other account
// may read, replace or delete an archive.
FolderAccess destinationFolderAccess(const std::string& userSid);

// The Security Descriptor Definition Language form, protected:
// "O:<owner>D:P(A;OICI;<mask>;;;<sid>)...".
std::string sddl(const FolderAccess& access);
// What a file (isDir false) or a folder directly inside a folder with access
// inherits from it, and nothing of its own: "O:<owner>D:AI(A;ID;...)...".
std::string inheritedSddl(const FolderAccess& access, bool isDir);

// What the system says of a folder, read through one handle opened without
// following a link.
struct FolderFacts {
  bool exists = false;
  bool isLink = false;        // a symbolic link or a junction: it leads to another place
  bool reparsePoint = false;  // any reparse point (a link, a cloud folder, ...); on Linux a symbolic link
  bool isDir = false;
  std::string owner;                 // the owner's SID
  std::vector<std::string> writers;  // SIDs of every account that may write in it (Everyone for no list at all)
  bool holdsRights = true;           // false on a volume that keeps no access lists (FAT, exFAT)
};

// The SIDs that may write without making a folder untrusted: SYSTEM,
// Administrators, the user who runs setup, the placeholders for an owner
// (CREATOR OWNER, OWNER RIGHTS) and the accounts in also (the SQL Server
// service on the staging folder).
bool allowedWriter(const std::string& sid, const std::string& userSid, const std::vector<std::string>& also = {});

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

// One entry directly inside a folder whose own security differs from what the
// folder passes on: a file with a list of its own, or a folder that keeps its
// own (skip) because it is set apart.
struct OwnEntry {
  std::string name;
  bool skip = false;    // left as it is, with everything inside
  FolderAccess access;  // otherwise its own protected list
};

// --- Platform ---

// The SID of the account that runs this process. Linux stand-in: the Unix
// user's SID as Samba maps it, S-1-22-1-<uid>.
Err currentUserSid(std::string& sid);
// Looks the account name up in the system's account database.
Err lookupAccountSid(const std::string& account, std::string& sid);
// Reads the facts of dir through one handle that does not follow a link; a
// missing folder is no error (exists stays false). Linux stand-in: the owner
// is root (Administrators) or S-1-22-1-<uid>; a group or others write bit
// names S-1-22-2-<gid> or Everyone as writers.
Err folderFacts(const std::string& dir, FolderFacts& facts);
// Gives dir the owner (when one is set) and the protected access list,
// replacing every right it had, through one handle opened without following a
// link (a link is refused). Then walks what lies inside, never through a link
// and never into a file with more than one name (a hard link to a file
// elsewhere): each entry gets the owner and what the folder passes on, except
// the entries named in own. An owner that only an elevated process may set is
// left as it is when the folder already belongs to the current user. Linux
// stand-in: the owner when root runs it, and modes: folders 0700, files their
// owner bits, plus read (and run) for others only where Users may read.
Err applyAccess(const std::string& dir, const FolderAccess& access, const std::vector<OwnEntry>& own = {});
// Gives one file its own protected list, the same way (a link or a file with
// more than one name is refused).
Err applyFileAccess(const std::string& path, const FolderAccess& access);
// Creates the folder dir (its parent exists) with its security descriptor
// (sddl(access)) in place from the first moment, so that no one can open it in
// between. Without elevation the owner is the creator. Linux: mkdir with mode
// 0700 (0755 where Users may read).
Err createDirWithAccess(const std::string& dir, const FolderAccess& access);
// Removes what lies under path and writes data into a file created anew with
// its own security descriptor (sddl(access)) in place, flushed to the disk.
// Linux: mode 0600.
Err writeFileWithAccess(const std::string& path, const std::string& data, const FolderAccess& access);
// The SID of the owner of path itself (a final link is not followed). Linux
// stand-in: root is Administrators, any other user S-1-22-1-<uid>.
Err ownerSidOf(const std::string& path, std::string& sid);

}  // namespace arcadel
