#include "uninstall.h"

namespace arcadel {

// The stand-in for the Windows deletion command: a detached shell that waits
// three seconds, deletes each target (a second time after a second wait when
// one is still there) and removes the folder when it is empty.
void selfDeleteCommand(const std::vector<std::string>& targetVars, const std::string& dirVar, DetachedStart& d) {
  std::string script = "sleep 3";
  for (const std::string& v : targetVars) script += "; rm -f -- \"$" + v + "\" 2> /dev/null";
  for (const std::string& v : targetVars)
    script += "; if [ -e \"$" + v + "\" ]; then sleep 5; rm -f -- \"$" + v + "\" 2> /dev/null; fi";
  script += "; rmdir -- \"$" + dirVar + "\" 2> /dev/null";
  d.program = "/bin/sh";
  d.args = {"-c", script};
}

}  // namespace arcadel
