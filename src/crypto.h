// Cryptographic primitives: Windows CNG (bcrypt) on Windows, OpenSSL libcrypto on Linux.
#pragma once

#include <cstddef>
#include <cstdint>

#include "error.h"

namespace arcadel {

// Fills buf with n bytes from the system's cryptographic random source.
Err randomBytes(void* buf, size_t n);

}  // namespace arcadel
