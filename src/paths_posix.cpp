#include "paths.h"

namespace arcadel {

const char pathSeparator = '/';

std::string cleanPath(std::string_view p) { return posixpath::clean(p); }
std::string joinPath(std::string_view a, std::string_view b) { return posixpath::join(a, b); }
std::string baseName(std::string_view p) { return posixpath::base(p); }
std::string dirName(std::string_view p) { return posixpath::dir(p); }
bool isAbsPath(std::string_view p) { return posixpath::isAbs(p); }
bool pathWithin(std::string_view path, std::string_view dir) { return posixpath::within(path, dir); }
bool samePathText(std::string_view a, std::string_view b) { return posixpath::sameText(a, b); }

}  // namespace arcadel
