// The command handlers and the dispatcher that picks one by its command word.
#pragma once

#include <string>
#include <vector>

#include "error.h"

namespace arcadel {

using Args = std::vector<std::string>;

int cmdInstall(const Args& args);
int cmdDetect(const Args& args);
int cmdSetup(const Args& args);
int cmdNow(const Args& args);
int cmdRestoreTest(const Args& args);
int cmdRecover(const Args& args);
int cmdStatus(const Args& args);
int cmdUninstall(const Args& args);
Err runTaskNow();

// Writes the usage text to standard output.
void usage();
// Runs the command named by args[0] (the installer when args is empty) and
// returns the exit code. The console is prepared first.
int dispatch(const Args& args);

// What the program says, instead of running the command of args, where
// Windows cannot keep it from loading libraries from its own folder.
struct LibraryRefusal {
  std::string text;    // one line for the console or the log
  bool log = false;    // the nightly run: into the run log (it has no console)
  bool pause = false;  // a double click: the window waits for Enter
};
LibraryRefusal libraryRefusal(const Args& args);
// Says it (console prepared as dispatch does) and returns exit code 1.
int refuseWithoutSafeLibraries(const Args& args);

}  // namespace arcadel
