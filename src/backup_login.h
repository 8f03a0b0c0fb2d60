// The backup login and what the nightly backup needs around it: the proof of
// the login's rights, the folder right for SQL Server's service account and
// the installed copy of the program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db.h"
#include "server_version.h"
#include "error.h"
#include "state.h"

namespace arcadel {

// --- The backup login's rights (checkBackupLogin) ---

// Connects to c.Server as the login c.Login with its plain password pw and
// reads the rights it really has. problems gets, in this order, "sysadmin"
// when the login is a server administrator, then for each of c.Databases
// "<db>:sin BACKUP" when it may not back the database up and
// "<db>:puede escribir" when it may write to it. An error means the check did
// not run to its end; problems is then empty. Changes nothing on the server.
Err checkBackupLogin(const Context& ctx, const Config& c, const std::string& pw, std::vector<std::string>& problems);

// The query of one database's rights as the connected login; an error, and no
// text, for a name that is no safe identifier.
Err rightsQuery(const std::string& db, std::string& sql, const ServerVersion& server = modernServer());
// Appends the problem words of one database from the three values of its
// rights query: ":sin BACKUP" first, then one ":puede escribir" at most.
void appendRightsProblems(std::vector<std::string>& problems, const std::string& db, int64_t mayBackup,
                          int64_t isWriter, int64_t isOwner);

// --- The backup login and its users ---

// The statements that create the backup login (or give it a new password) and
// map it, with db_backupoperator and db_denydatawriter, into each database, in
// order: the login statement first, then one statement per database. Values
// are written into the texts, so a login that is not one of the program's own,
// a password with anything but ASCII letters and digits, or a database name
// that is no safe identifier is refused with an error and no statement.
Err backupLoginStatements(const std::string& login, const std::string& password,
                          const std::vector<std::string>& databases, std::vector<std::string>& statements,
                          const ServerVersion& server = modernServer());
// The statement of one database: the backup login's user made, or given back
// to the login, with its two roles (the same checks).
Err backupUserStatement(const std::string& login, const std::string& database, std::string& statement,
                        const ServerVersion& server = modernServer());

// --- Folder right and installed copy ---

// Gives the state directory its owner and access list (stateDirAccess, for the
// user who runs this): the files that only an elevated command writes get
// stateFileAccess, what the nightly run writes what the folder passes on, and
// any DLL that lies in it is removed: the program needs none, and Windows would
// load one planted there before setup.
Err protectStateDir(const std::string& dir);
// Gives the staging folder its access list (stagingAccess): no rights for
// Users on the plain .bak files.
Err protectStaging(const std::string& dir);
// Gives a folder of archives the list of "copias" (destinationFolderAccess).
Err protectDestination(const std::string& dir);

// Creates the staging folder (and any missing parents) with its access list
// (stagingAccess) in place from the start; an existing folder is left alone.
Err createStaging(const std::string& dir);
// The same for a destination folder, with the list of "copias"; created tells
// whether setup made it (an existing folder is the clinic's and left alone).
Err createDestination(const std::string& dir, bool& created);
// For a destination folder that setup did not make: one sentence for the
// clinic when others may write in it or its disk keeps no rights; empty when
// neither holds (or it cannot be told).
std::string destinationWarning(const std::string& dir);
// The staging folder made again where it is missing, as setup makes it: its
// access list in place from its creation, and the SQL Server service's right
// to write the .bak files in it (the run log says so). The error reads
// "carpeta <dir>: ..." or "permiso del servicio de SQL Server (<account>) sobre
// <dir>: ...". The nightly run and the restore test both take this step.
Err remakeStaging(const std::string& dir, const std::string& serviceAccount);

// Whether the SQL Server service account needs the right on the staging
// folder: not when it is empty or the system account, which has every right.
bool serviceNeedsGrant(const std::string& account);
// The account the SQL Server service runs as, asked as an administrator;
// empty when the server does not say.
std::string serviceAccountOf(const Context& ctx, DB& admin);

// Grants account the Modify right on dir, inherited by the files and folders
// created in it ("icacls <dir> /grant *<SID>:(OI)(CI)M"). The account goes by
// its SID, as names of built-in accounts differ between Windows languages; by
// name only when no SID can be found for it.
Err grantModify(const std::string& dir, const std::string& account);

// Copies the running executable exe to "arcadel.exe" in the program folder
// (%ProgramFiles%\Arcadel, made trusted and given its list first), through a
// ".tmp" file and a replacing rename; installed gets the path that the task and
// the uninstall entry are to run: the copy (exe itself when it already is the
// copy, or the copy that was there when it is running and cannot be
// replaced). An error, and no path, when no copy can be placed there: the
// program is never run from a place that others than administrators may
// change.
Err installCopy(const std::string& exe, std::string& installed);
// Whether this process may place the program in its folder (without
// elevation on Windows it may not): the installer asks for elevation first.
bool programFolderWritable();
// Removes the copies that earlier versions installed in the state directory
// (not exe, the running program); the log names each.
void removeEarlierCopies(const std::string& exe);

// The windowless twin of the program that the nightly task runs, beside the
// installed copy in the program folder.

// Writes the windowless twin of exe (the same bytes but the subsystem) as
// silentProgramName in the program folder, through a ".tmp" file and a
// replacing rename, and returns its path. When that fails, fallback is
// returned and the run log says why.
std::string installSilentCopy(const std::string& exe, const std::string& fallback);

}  // namespace arcadel
