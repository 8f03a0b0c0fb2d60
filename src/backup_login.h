// The backup login and what the nightly backup needs around it: the proof of
// the login's rights, the folder right for SQL Server's service account and
// the installed copy of the program.
#pragma once

#include <string>

#include "error.h"

namespace arcadel {

// --- The backup login's rights (checkBackupLogin) ---
// checkBackupLogin(ctx, c, pw), which connects as the login itself and
// returns the problem list, belongs here next to the folder right below.

// --- Folder right and installed copy ---

// Grants account the Modify right on dir, inherited by the files and folders
// created in it ("icacls <dir> /grant <account>:(OI)(CI)M").
Err grantModify(const std::string& dir, const std::string& account);

// Copies the running executable exe to "arcadel.exe" in the state directory
// (through a ".tmp" file and a replacing rename) and returns the path that the
// scheduled task is to run: the copy, or exe itself when it already is the
// copy or the copy could not be made. Never fails; only a refused rename
// leaves a line in the run log.
std::string installCopy(const std::string& exe);

}  // namespace arcadel
