// Archive entry names as the restore test takes them: only a top-level backup
// whose name is a plain database name may become a file, and that file must lie
// directly in the staging folder under both path rules.
#include <string>

#include "fuzz_util.h"
#include "paths.h"
#include "restore_drill.h"

using namespace arcadel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string entry(reinterpret_cast<const char*>(data), size);
  std::string name = decryptedName(entry);
  if (name.empty()) return 0;
  fuzz::check(topLevelBackup(entry), "a file for an entry that is not a backup");
  fuzz::check(name.find_first_of("/\\:*?\"<>|") == std::string::npos && name.find('\0') == std::string::npos,
              "a path character in an accepted name");
  const std::string posixDir = "/var/lib/Arcadel/temporal", winDir = "C:\\ProgramData\\Arcadel\\temporal";
  std::string p = posixpath::join(posixDir, name), w = winpath::join(winDir, name);
  fuzz::check(posixpath::dir(p) == posixDir && posixpath::base(p) == name, "outside the staging folder (POSIX rules)");
  fuzz::check(winpath::dir(w) == winDir && winpath::base(w) == name, "outside the staging folder (Windows rules)");
  return 0;
}
