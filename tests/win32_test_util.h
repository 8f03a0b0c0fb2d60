// Helpers shared by the Windows-only unit tests.
#pragma once

#include <windows.h>

namespace arcadel {

// Whether the tests run under Wine rather than Windows.
inline bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

}  // namespace arcadel
