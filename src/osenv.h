// The process's environment: variables, command line, own executable, user.
#pragma once

#include <string>
#include <vector>

#include "error.h"

namespace arcadel {

// Sets value and returns true when the variable is set (possibly empty).
bool lookupEnv(const std::string& name, std::string& value);
// The variable's value, or empty when unset.
std::string getEnv(const std::string& name);
void setEnv(const std::string& name, const std::string& value);
void unsetEnv(const std::string& name);
// Every variable of the process as "NAME=value".
std::vector<std::string> environment();

// The first step of main: libraries that the program loads later come from
// the system folder only, never from the program's own folder (Downloads,
// where someone may have put a DLL of the same name). False where Windows
// cannot (Windows 7 without update KB2533623): then nothing else may run.
// Always true on Linux.
bool loadLibrariesFromSystemOnly();

// The arguments after the program name, as UTF-8.
std::vector<std::string> commandLineArgs(int argc, char** argv);
// Full path of the running executable.
Err executablePath(std::string& path);

// The machine-wide data folder used when ProgramData is unset: "C:\ProgramData"
// on Windows, "/var/lib" on Linux.
std::string defaultProgramData();
// The folder of installed programs used when ProgramFiles is unset:
// "C:\Program Files" on Windows, "/opt" on Linux.
std::string defaultProgramFiles();
// The system's own folder, where the system's programs lie and where every
// child process starts (no one but the administrators may write in it):
// GetSystemDirectory on Windows, "/" on Linux.
Err systemFolder(std::string& dir);

// The name of the Windows account that runs the process. On Linux the stand-in
// is the USERNAME variable, else the operating-system account name.
std::string currentUserName();

}  // namespace arcadel
