#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

#include "crypto.h"
#include "text.h"

namespace arcadel {

static Err opensslError(const char* what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code) ERR_error_string_n(code, buf, sizeof buf);
  return newError(format("%s: %s", what, buf));
}

Err randomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    int chunk = n > INT_MAX ? INT_MAX : int(n);
    if (RAND_bytes(p, chunk) != 1) return opensslError("random source");
    p += chunk;
    n -= size_t(chunk);
  }
  return {};
}

}  // namespace arcadel
