#include "backup_login.h"

#include "fs.h"
#include "paths.h"
#include "subprocess.h"
#include "runlog.h"
#include "state.h"
#include "text.h"

namespace arcadel {

// --- The backup login's rights (checkBackupLogin) ---

// --- Folder right and installed copy ---

Err grantModify(const std::string& dir, const std::string& account) {
  std::string out;
  if (Err err = runCombined("icacls", {dir, "/grant", account + ":(OI)(CI)M"}, out))
    return toolError("icacls", err, out);
  return {};
}

std::string installCopy(const std::string& exe) {
  std::string dst = joinPath(stateDir(), "arcadel.exe");
  // Windows file names compare without regard to letter case.
  if (equalFold(cleanPath(exe), cleanPath(dst))) return exe;
  std::string data;
  if (readFile(exe, data)) return exe;
  std::string tmp = dst + ".tmp";
  if (writeFile(tmp, data, 0755)) {
    removeFile(tmp);
    return exe;
  }
  if (Err err = renameReplace(tmp, dst)) {
    // The installed copy is running (the nightly task, say) and cannot be replaced.
    removeFile(tmp);
    logf("no se pudo instalar el programa en %s (¿en marcha?): %v", dst, err);
    return exe;
  }
  return dst;
}

}  // namespace arcadel
