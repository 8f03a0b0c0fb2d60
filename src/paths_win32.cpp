#include "paths.h"

namespace arcadel {

const char pathSeparator = '\\';

std::string cleanPath(std::string_view p) { return winpath::clean(p); }
std::string joinPath(std::string_view a, std::string_view b) { return winpath::join(a, b); }
std::string baseName(std::string_view p) { return winpath::base(p); }
std::string dirName(std::string_view p) { return winpath::dir(p); }
bool isAbsPath(std::string_view p) { return winpath::isAbs(p); }
bool pathWithin(std::string_view path, std::string_view dir) { return winpath::within(path, dir); }
bool samePathText(std::string_view a, std::string_view b) { return winpath::sameText(a, b); }

}  // namespace arcadel
