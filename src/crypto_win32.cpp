#include <windows.h>
#include <bcrypt.h>

#include "crypto.h"
#include "text.h"

namespace arcadel {

static Err ntError(const char* what, NTSTATUS status) {
  return osError(format("%s: NTSTATUS 0x%08x", what, uint32_t(status)), long(status));
}

Err randomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ULONG chunk = n > 0x40000000 ? 0x40000000 : ULONG(n);
    NTSTATUS st = BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(st)) return ntError("BCryptGenRandom", st);
    p += chunk;
    n -= chunk;
  }
  return {};
}

}  // namespace arcadel
