#include "windrive.h"

#include "osenv.h"
#include "paths.h"

namespace arcadel {

std::string localPathOf(std::string_view windowsPath) {
  if (windowsPath.size() < 2 || (windowsPath[0] != 'C' && windowsPath[0] != 'c') || windowsPath[1] != ':') return "";
  std::string prefix = getEnv("WINEPREFIX");
  if (prefix.empty()) {
    std::string home = getEnv("HOME");
    if (home.empty()) return "";
    prefix = joinPath(home, ".wine");
  }
  std::string rest(windowsPath.substr(2));
  for (char& c : rest)
    if (c == '\\') c = '/';
  return joinPath(joinPath(prefix, "drive_c"), rest);
}

}  // namespace arcadel
