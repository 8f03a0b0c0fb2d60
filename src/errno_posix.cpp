#include "errno_posix.h"

#include <cctype>
#include <cstring>

#include "fs.h"
#include "text.h"

namespace arcadel {

std::string errnoText(int code) { return toLower(std::strerror(code)); }

Err posixError(std::string_view op, std::string_view path, int code) {
  std::string msg = std::strerror(code);
  if (!msg.empty()) msg[0] = char(std::tolower(static_cast<unsigned char>(msg[0])));
  return osError(format("%s %s: %s", failedFileAction(op), shownText(path), msg), code);
}

}  // namespace arcadel
