#include "crypto.h"

#include <vector>

#include "fs.h"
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

Err sha256File(const std::string& path, std::string& hex) {
  File f;
  if (Err e = openRead(path, f)) return e;
  Sha256 h;
  if (Err e = h.init()) return e;
  std::vector<char> buf(1 << 20);
  for (;;) {
    size_t got = 0;
    if (Err e = f.read(buf.data(), buf.size(), got)) return e;
    if (got == 0) break;
    if (Err e = h.update(buf.data(), got)) return e;
  }
  uint8_t digest[Sha256::size];
  if (Err e = h.final(digest)) return e;
  hex = hexLower(digest, sizeof digest);
  // Only read: nothing to report from closing it.
  (void)f.close();
  return {};
}

}  // namespace arcadel
