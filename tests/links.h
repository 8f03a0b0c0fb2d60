// Links for the tests: a symbolic link on POSIX; on Windows a junction for a
// folder and a symbolic link for a file, or under Wine, which makes neither, a
// symbolic link of the host (Wine shows it as a reparse point).
#pragma once

#include <string>

namespace arcadel {

// Makes link lead to target, a folder or (file set) a file; false, with the
// reason in why, where this system cannot make such a link.
bool makeLink(const std::string& target, const std::string& link, bool file, std::string& why);
// Removes a link that makeLink made, never what it leads to.
void removeLink(const std::string& link);

}  // namespace arcadel
