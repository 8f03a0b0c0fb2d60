// The clinic's desktop around the program: whether Google Drive for desktop is
// there, and opening a web page in the user's browser.
#pragma once

#include <string>

#include "error.h"

namespace arcadel {

// True when a "Google\Drive File Stream" folder lies in one of the program-files
// folders (ProgramFiles, then ProgramW6432) or "GoogleDriveFS.exe" is running
// (asked through tasklist). Every failure counts as false.
bool driveForDesktopInstalled();

// Opens u with the user's default handler ("rundll32 url.dll,FileProtocolHandler"),
// not waited for. Only a failure to start is reported.
Err openURL(const std::string& u);

}  // namespace arcadel
