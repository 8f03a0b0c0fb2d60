#include "osenv.h"
#include "paths.h"
#include "uninstall.h"

namespace arcadel {

// cmd.exe waits about three seconds (four echo requests to the loopback
// address, one second apart, by ping named with its full path), deletes each
// target and removes each folder when it is empty. cmd expands each variable
// once into its quoted place, so no "%", "^", "&" or other character of a path
// can change the command; del, if and rmdir are its own commands, never a
// program of that name in its current folder or on PATH, and the variable
// NoDefaultCurrentDirectoryInExePath keeps it from looking in its current
// folder at all.
void selfDeleteCommand(const std::vector<std::string>& targetVars, const std::vector<std::string>& dirVars,
                       DetachedStart& d) {
  std::string system;
  (void)systemFolder(system);  // without it, startDetached refuses cmd.exe too
  d.program = "cmd.exe";
  d.env.push_back("ARCADEL_PING=" + joinPath(system, "PING.EXE"));
  d.env.push_back(noCurrentDirectorySearch);
  d.commandLine = windowsSelfDeleteCommandLine(targetVars, dirVars, "ARCADEL_PING");
}

}  // namespace arcadel
