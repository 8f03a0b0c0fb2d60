#include "crypto.h"

#include "text.h"

namespace arcadel {

Err sha256Hex(std::string_view data, std::string& hex) {
  Sha256 h;
  uint8_t digest[Sha256::size];
  if (Err e = h.init()) return e;
  if (Err e = h.update(data.data(), data.size())) return e;
  if (Err e = h.final(digest)) return e;
  hex = hexLower(digest, sizeof digest);
  return {};
}

}  // namespace arcadel
