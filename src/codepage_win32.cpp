/*
 * Turns tool output into UTF-8 by way of UTF-16, unless it is valid UTF-8 already or cannot be
 * converted.
 */
#include "codepage.h"

#include "text.h"
#include "wide_win32.h"

namespace arcadel {

std::string toolTextToUTF8(std::string_view bytes) {
  // Byte A4, "ñ" in code page 850, is invalid UTF-8 when alone.
  if (validUTF8(bytes) || bytes.empty()) return std::string(bytes);
  UINT cp = GetOEMCP();
  int n = MultiByteToWideChar(cp, 0, bytes.data(), int(bytes.size()), nullptr, 0);
  if (n <= 0) return std::string(bytes);
  std::wstring w(size_t(n), L'\0');
  MultiByteToWideChar(cp, 0, bytes.data(), int(bytes.size()), w.data(), n);
  return narrow(w);
}

}  // namespace arcadel
