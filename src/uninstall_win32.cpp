#include "uninstall.h"

namespace arcadel {

// cmd.exe waits about three seconds (four echo requests to the loopback
// address, one second apart), deletes each target and removes the folder
// when it is empty. cmd expands each variable once into its quoted place, so
// no "%", "^", "&" or other character of a path can change the command.
void selfDeleteCommand(const std::vector<std::string>& targetVars, const std::string& dirVar, DetachedStart& d) {
  d.program = "cmd.exe";
  d.commandLine = windowsSelfDeleteCommandLine(targetVars, dirVar);
}

}  // namespace arcadel
