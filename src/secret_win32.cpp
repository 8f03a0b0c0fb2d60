#include <windows.h>
#include <wincrypt.h>

#include "secret.h"
#include "text.h"
#include "wide_win32.h"

namespace arcadel {

// The system's error as DPAPI reports it, keeping its code.
static Err dpapiError(const char* call) {
  DWORD code = GetLastError();
  if (code == 0) return newError(format("%s failed without an error code", call));
  return osError(windowsMessage(code), long(code));
}

static DATA_BLOB inputBlob(std::string_view data) {
  DATA_BLOB b;
  b.cbData = DWORD(data.size());
  b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(data.data()));
  return b;
}

Err protectBytes(std::string_view plain, std::string& blob) {
  blob.clear();
  DATA_BLOB in = inputBlob(plain);
  DATA_BLOB out{};
  // No entropy, no prompt, never a dialog, bound to the current user.
  if (!CryptProtectData(&in, L"Arcadel", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return dpapiError("CryptProtectData");
  blob.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return {};
}

Err unprotectBytes(std::string_view blob, std::string& plain) {
  plain.clear();
  DATA_BLOB in = inputBlob(blob);
  DATA_BLOB out{};
  // The stored description is not asked for: any blob this user can open is accepted.
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return dpapiError("CryptUnprotectData");
  plain.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // The system's copy of the secret is wiped before it goes back to the heap.
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return {};
}

}  // namespace arcadel
