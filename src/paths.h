// Lexical path handling (no file-system access), with the platform's rules:
// Windows paths with drive letters, UNC names and both separators, or POSIX
// paths. Both rule sets are available everywhere so each can be tested.
#pragma once

#include <string>
#include <string_view>

namespace arcadel {

extern const char pathSeparator;

std::string cleanPath(std::string_view p);
std::string joinPath(std::string_view a, std::string_view b);
// The last element (trailing separators ignored); "." for an empty path and
// the separator alone for a root.
std::string baseName(std::string_view p);
// Everything but the last element, cleaned.
std::string dirName(std::string_view p);
bool isAbsPath(std::string_view p);
// Whether path is dir itself or lies inside it (lexically, after cleaning both;
// give both absolute).
bool pathWithin(std::string_view path, std::string_view dir);
// Whether both name the same place (lexically, as pathWithin).
inline bool samePath(std::string_view a, std::string_view b) { return pathWithin(a, b) && pathWithin(b, a); }
// Whether two paths are the same text as they stand (no cleaning), letter case
// aside on Windows.
bool samePathText(std::string_view a, std::string_view b);

namespace winpath {
std::string clean(std::string_view p);
std::string join(std::string_view a, std::string_view b);
std::string base(std::string_view p);
std::string dir(std::string_view p);
bool isAbs(std::string_view p);
size_t volumeNameLen(std::string_view p);
bool within(std::string_view path, std::string_view dir);
bool sameText(std::string_view a, std::string_view b);
// The form that Windows accepts beyond 260 characters: "\\?\C:\..." or
// "\\?\UNC\server\share\...", cleaned (the system no longer does that), for
// an absolute path that is long enough to need it; any other path unchanged.
std::string extendedLength(std::string_view p);
}  // namespace winpath

namespace posixpath {
std::string clean(std::string_view p);
std::string join(std::string_view a, std::string_view b);
std::string base(std::string_view p);
std::string dir(std::string_view p);
bool isAbs(std::string_view p);
bool within(std::string_view path, std::string_view dir);
bool sameText(std::string_view a, std::string_view b);
}  // namespace posixpath

}  // namespace arcadel
