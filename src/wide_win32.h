// UTF-8 <-> UTF-16 conversions and Windows error texts, for the *_win32 units.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "error.h"

namespace arcadel {

std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view s);
// Text in a Windows code page (CP_OEMCP for the OEM one) as UTF-8.
std::string fromCodePage(std::string_view s, UINT codePage);

// A path for the file functions of Windows, in the extended-length form when it
// is too long for the plain one (winpath::extendedLength).
std::wstring widenPath(std::string_view path);
// The system's message for a Windows error code, without the final line end.
std::string windowsMessage(DWORD code);
// An error "op path: message" carrying the code (GetLastError when code is 0).
Err windowsError(std::string_view op, std::string_view path, DWORD code = 0);
// Same for an operation without a path: "op: message".
Err windowsError(std::string_view op, DWORD code = 0);

}  // namespace arcadel
