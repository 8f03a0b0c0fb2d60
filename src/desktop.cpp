#include "desktop.h"

#include "fs.h"
#include "osenv.h"
#include "paths.h"
#include "subprocess.h"
#include "text.h"

namespace arcadel {

bool driveForDesktopInstalled() {
  for (const char* var : {"ProgramFiles", "ProgramW6432"}) {
    std::string base = getEnv(var);
    if (!base.empty() && pathExists(joinPath(joinPath(base, "Google"), "Drive File Stream"))) return true;
  }
  ProcessResult r;
  if (runProcess("tasklist", {"/FI", "IMAGENAME eq GoogleDriveFS.exe", "/NH"}, Output::StdoutOnly, r)) return false;
  return contains(toLower(r.output), "googledrivefs.exe");
}

Err openURL(const std::string& u) {
  DetachedStart d;
  d.program = "rundll32";
  d.args = {"url.dll,FileProtocolHandler", u};
  return startDetached(d);
}

}  // namespace arcadel
