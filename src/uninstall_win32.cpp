#include "uninstall.h"

namespace arcadel {

// cmd.exe waits about three seconds (four echo requests to the loopback
// address, one second apart), deletes each target and removes the folder
// when it is empty. cmd expands each variable once into its quoted place, so
// no "%", "^", "&" or other character of a path can change the command.
void selfDeleteCommand(const std::vector<std::string>& targetVars, const std::string& dirVar, DetachedStart& d) {
  std::string text = "ping 127.0.0.1 -n 4 > nul";
  for (const std::string& v : targetVars) text += " & del /f /q \"%" + v + "%\" 2> nul";
  text += " & rmdir \"%" + dirVar + "%\" 2> nul";
  d.program = "cmd.exe";
  d.commandLine = "cmd.exe /c \"" + text + "\"";
}

}  // namespace arcadel
