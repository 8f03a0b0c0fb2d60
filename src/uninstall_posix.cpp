#include "uninstall.h"

namespace arcadel {

// The stand-in for the Windows deletion command: a detached shell that waits
// three seconds, deletes each target (a second time after a second wait when
// one is still there) and removes each folder when it is empty. Every program
// it runs goes by its full path: PATH may name a folder that others write in.
void selfDeleteCommand(const std::vector<std::string>& targetVars, const std::vector<std::string>& dirVars,
                       DetachedStart& d) {
  std::string script = "/bin/sleep 3";
  for (const std::string& v : targetVars) script += "; /bin/rm -f -- \"$" + v + "\" 2> /dev/null";
  for (const std::string& v : targetVars)
    script += "; if [ -e \"$" + v + "\" ]; then /bin/sleep 5; /bin/rm -f -- \"$" + v + "\" 2> /dev/null; fi";
  for (const std::string& v : dirVars) script += "; /bin/rmdir -- \"$" + v + "\" 2> /dev/null";
  d.program = "/bin/sh";
  d.args = {"-c", script};
}

}  // namespace arcadel
