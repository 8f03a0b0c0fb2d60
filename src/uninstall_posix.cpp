#include "paths.h"
#include "text.h"
#include "uninstall.h"

namespace arcadel {

// The stand-in for the Windows deletion command: a detached shell that waits
// three seconds, deletes each target and removes the folder when it is empty.
// The paths travel in its environment; the script text is fixed.
DetachedStart selfDeleteProcess(const std::vector<std::string>& targets, const std::string& dir) {
  DetachedStart d;
  d.program = "/bin/sh";
  std::string script = "sleep 3";
  for (size_t i = 0; i < targets.size(); i++) {
    std::string name = format("ARCADEL_BORRAR_%d", i + 1);
    d.env.push_back(name + "=" + targets[i]);
    script += "; rm -f -- \"$" + name + "\" 2> /dev/null";
  }
  d.env.push_back("ARCADEL_CARPETA=" + dir);
  script += "; rmdir -- \"$ARCADEL_CARPETA\" 2> /dev/null";
  d.args = {"-c", script};
  d.creationFlags = createNoWindow | detachedProcess;
  // Not the folder it is to remove.
  d.workDir = dirName(dir);
  return d;
}

}  // namespace arcadel
