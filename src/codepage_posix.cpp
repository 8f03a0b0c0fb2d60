/*
 * Copies tool output unchanged, without checking its encoding.
 */
#include "codepage.h"

namespace arcadel {

std::string toolTextToUTF8(std::string_view bytes) { return std::string(bytes); }

}  // namespace arcadel
