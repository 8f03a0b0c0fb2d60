// Linux stand-ins: the effective user root counts as elevated (ARCADEL_ELEVATED
// "1" or "0" overrides that), and the elevation prompt is the outside tool
// "runas" from PATH, called as "runas EXE PARAMETERS FOLDER" with the
// parameters as one text quoted as for Windows. It answers as the Windows
// shell does: exit status 0 once the new process has started, otherwise a
// non-zero status with the Windows error code on its standard output (1223
// when the user said no).
#include <unistd.h>

#include "elevation.h"
#include "osenv.h"
#include "paths.h"
#include "program.h"
#include "subprocess.h"
#include "text.h"

namespace arcadel {

bool isElevated() {
  std::string forced;
  if (lookupEnv("ARCADEL_ELEVATED", forced) && (forced == "0" || forced == "1")) return forced == "1";
  return ::geteuid() == 0;
}

Err relaunchElevated(const std::vector<std::string>& args) {
  std::string exe;
  if (Err e = executablePath(exe)) return e;
  ProcessResult r;
  Err e = runProcess("runas", {exe, joinWindowsArgs(args), dirName(exe)}, Output::StdoutOnly, r);
  if (!e) return {};
  if (r.started && trimSpace(r.output) == "1223") return errUACDeclined;
  return r.started ? toolError("runas", e, r.output) : e;
}

}  // namespace arcadel
