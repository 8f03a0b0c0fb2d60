// Sealed secrets: the two passwords of the configuration are stored as
// "dpapi:" + standard Base64 of a blob that only the same Windows user can
// open (DPAPI). On Linux a per-user key file stands in for DPAPI.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace arcadel {

// The sealed text form of secret; the empty secret gives the empty text.
// Fails with "DPAPI no pudo cifrar la contraseña: %w".
Err seal(std::string_view secret, std::string& sealed);
// The secret of a stored value; the empty value gives the empty text.
// Fails with errNotSealed, errSealedCorrupt, or
// "DPAPI no deja abrir la contraseña guardada (¿se configuró con otro usuario de Windows?): %w".
Err unseal(std::string_view stored, std::string& secret);
// seal, or on failure one line on standard error and the end of the process
// with status 1.
std::string mustSeal(std::string_view secret);

// "la contraseña guardada no está cifrada con DPAPI: vuelve a abrir el instalador de Arcadel"
extern const Err errNotSealed;
// "la contraseña guardada está dañada: vuelve a abrir el instalador de Arcadel"
extern const Err errSealedCorrupt;

// Platform part: protects bytes for the current user and opens them again.
// The errors are the system's own (they carry its error code when it has one).
Err protectBytes(std::string_view plain, std::string& blob);
Err unprotectBytes(std::string_view blob, std::string& plain);

}  // namespace arcadel
