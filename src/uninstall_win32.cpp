#include "paths.h"
#include "text.h"
#include "uninstall.h"

namespace arcadel {

// cmd.exe waits about three seconds (four echo requests to the loopback
// address, one second apart), deletes each target and removes the folder
// when it is empty. Paths are outside input to cmd: they reach it as variables
// of its own environment, which cmd expands once into the quoted places, so
// no "%", "^", "&" or other character of a path can change the command.
DetachedStart selfDeleteProcess(const std::vector<std::string>& targets, const std::string& dir) {
  DetachedStart d;
  d.program = "cmd.exe";
  std::string text = "ping 127.0.0.1 -n 4 > nul";
  for (size_t i = 0; i < targets.size(); i++) {
    std::string name = format("ARCADEL_BORRAR_%d", i + 1);
    d.env.push_back(name + "=" + targets[i]);
    text += " & del /f /q \"%" + name + "%\" 2> nul";
  }
  d.env.push_back("ARCADEL_CARPETA=" + dir);
  text += " & rmdir \"%ARCADEL_CARPETA%\" 2> nul";
  d.commandLine = "cmd.exe /c \"" + text + "\"";
  d.creationFlags = createNoWindow | detachedProcess;
  // Not the folder it is to remove.
  d.workDir = dirName(dir);
  return d;
}

}  // namespace arcadel
