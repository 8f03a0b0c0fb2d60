// Encrypted entries read back with a fixed password (the one the seed archives
// were written with): password check, AES extra field, decryption, inflation,
// the declared size and the authentication code.
#include "aeszip.h"
#include "fuzz_util.h"
#include "program.h"
#include "zipfile.h"

using namespace arcadel;

static fuzz::RemoveInputAtExit removeInput;

// Also in tests/fuzz/seeds.py.
static const std::string password = "Clave-Fuzz-2026";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZipReader zr;
  if (openZip(fuzz::writeInput(data, size), zr)) return 0;
  // Each entry costs a key derivation: a few are enough to reach every path.
  size_t tried = 0;
  for (const ZipEntry& e : zr.entries) {
    if (tried++ == 4) break;
    uint64_t handed = 0;
    Sink sink = [&](const char*, size_t n) {
      handed += n;
      return Err{};
    };
    int64_t count = -1;
    Err err = ExtractEncrypted(zr, e, password, sink, count);
    fuzz::check(count >= 0 && uint64_t(count) == handed, "count differs from the bytes handed on");
    fuzz::check(handed <= e.uncompressedSize, "more plain bytes than declared");
    if (isError(err, ErrBadPassword)) fuzz::check(handed == 0, "plain bytes before the password was checked");
  }
  return 0;
}
