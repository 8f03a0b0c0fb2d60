// Windows paths that the program looks into (the usual places of Gesden's
// backups, the files SQL Server names) and where they lie on this system.
#pragma once

#include <string>
#include <string_view>

namespace arcadel {

// The path to open for a Windows path such as "C:\INFOMED\BACKUP". On Windows
// it is the path itself. On Linux drive C: is the folder "drive_c" of the Wine
// prefix ($WINEPREFIX, else $HOME/.wine), as Wine lays it out, and the rest of
// the path follows with "/" for "\" and names as written; a path on another
// drive gives an empty text (nothing to open).
std::string localPathOf(std::string_view windowsPath);

}  // namespace arcadel
