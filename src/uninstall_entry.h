// The program's entry among Windows' installed applications ("Configuración
// de Windows › Aplicaciones"): the key Arcadel under the current user's
// Uninstall key, whose uninstall command runs "desinstalar --pausa".
#pragma once

#include <string>

#include "error.h"

namespace arcadel {

// "Software\Microsoft\Windows\CurrentVersion\Uninstall\Arcadel" (HKEY_CURRENT_USER).
extern const char* const uninstallKey;

// Creates or updates the entry for the program copy exe (its full path). The
// first string value that cannot be written stops it with that error; the two
// numbers are written on a best-effort basis.
Err registerUninstall(const std::string& exe);

// Whether the current user has the entry.
bool uninstallEntryExists();

// Deletes the entry; existed tells whether there was one.
Err unregisterUninstall(bool& existed);

}  // namespace arcadel
