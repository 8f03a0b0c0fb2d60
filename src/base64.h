// Base64 (RFC 4648): the standard alphabet with "=" padding for sealed
// secrets, the URL-safe alphabet without padding for generated passwords.
#pragma once

#include <string>
#include <string_view>

namespace arcadel {

// Standard alphabet (A-Z a-z 0-9 + /), padded with "=", no line breaks.
std::string base64Encode(std::string_view data);
// URL-safe alphabet (A-Z a-z 0-9 - _), no padding.
std::string base64URLEncode(std::string_view data);
// Decodes the standard padded form. Only the canonical encoding is accepted:
// a length that is a multiple of four, padding only at the end, unused bits
// zero, nothing outside the alphabet (no blanks or line breaks).
bool base64Decode(std::string_view text, std::string& data);

}  // namespace arcadel
