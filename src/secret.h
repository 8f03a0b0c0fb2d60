// Sealed secrets: the two passwords of the configuration are stored as
// "dpapi:" + standard Base64 of a blob that only the same Windows user can
// open (DPAPI). On Linux a per-user key file stands in for DPAPI.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace arcadel {

// The sealed text form of secret; the empty secret gives the empty text.
// Fails with "DPAPI protect: %w".
Err seal(std::string_view secret, std::string& sealed);
// The secret of a stored value; the empty value gives the empty text.
// Fails with errNotSealed, errSealedCorrupt, or
// "DPAPI unprotect (was setup run by another Windows user?): %w".
Err unseal(std::string_view stored, std::string& secret);
// seal, or on failure one line on standard error and the end of the process
// with status 1.
std::string mustSeal(std::string_view secret);

// "secret is not DPAPI-sealed; vuelve a ejecutar configurar"
extern const Err errNotSealed;
// "sealed secret is corrupt"
extern const Err errSealedCorrupt;

// Platform part: protects bytes for the current user and opens them again.
// The errors are the system's own (they carry its error code when it has one).
Err protectBytes(std::string_view plain, std::string& blob);
Err unprotectBytes(std::string_view blob, std::string& plain);

}  // namespace arcadel
