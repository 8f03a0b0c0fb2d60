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

}  // namespace arcadel
