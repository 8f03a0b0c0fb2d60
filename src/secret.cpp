#include "secret.h"

#include <cstdlib>

#include "base64.h"
#include "console.h"
#include "program.h"
#include "text.h"

namespace arcadel {

static const std::string_view sealPrefix = "dpapi:";

const Err errNotSealed =
    newError("la contraseña guardada no está cifrada con DPAPI: vuelve a abrir el instalador de Arcadel");
const Err errSealedCorrupt = newError("la contraseña guardada está dañada: vuelve a abrir el instalador de Arcadel");

Err seal(std::string_view secret, std::string& sealed) {
  sealed.clear();
  if (secret.empty()) return {};
  std::string blob;
  if (Err e = protectBytes(secret, blob)) return errorf("DPAPI no pudo cifrar la contraseña: %w", e);
  sealed = std::string(sealPrefix) + base64Encode(blob);
  return {};
}

Err unseal(std::string_view stored, std::string& secret) {
  secret.clear();
  if (stored.empty()) return {};
  if (!startsWith(stored, sealPrefix)) return errNotSealed;
  std::string blob;
  if (!base64Decode(stored.substr(sealPrefix.size()), blob) || blob.empty()) return errSealedCorrupt;
  if (Err e = unprotectBytes(blob, secret)) {
    secret.clear();
    return errorf("DPAPI no deja abrir la contraseña guardada (¿se configuró con otro usuario de Windows?): %w", e);
  }
  return {};
}

std::string mustSeal(std::string_view secret) {
  std::string sealed;
  if (Err e = seal(secret, sealed)) {
    stderrWriter(format("no se pudo proteger el secreto: %v\n", e));
    std::exit(1);
  }
  return sealed;
}

}  // namespace arcadel
