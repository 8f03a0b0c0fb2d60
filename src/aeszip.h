// ZIP entries compressed with deflate and encrypted in the WinZip AES format
// (AE-2, AES-256): writing them, and reading them back with authentication.
//
// Entry data: salt (16) | password verifier (2) | deflate stream encrypted with
// AES-256 in little-endian counter mode (N) | first 10 bytes of HMAC-SHA1 over
// the N encrypted bytes. Keys: PBKDF2-HMAC-SHA1, 1000 iterations, 66 bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "crypto.h"
#include "error.h"
#include "zipfile.h"

namespace arcadel {

constexpr size_t aesSaltLen = 16;
constexpr size_t aesVerifierLen = 2;
constexpr size_t aesMacLen = 10;
// Bytes that the format adds to the deflate stream of an entry.
constexpr size_t aesOverhead = aesSaltLen + aesVerifierLen + aesMacLen;

// How the temporary files that earlier versions left in the staging folder
// begin ("deflate-*.tmp", "small-*.tmp"), so that leftovers of an interrupted
// run can be recognised. Entries are now written in one pass, without them.
constexpr std::string_view deflateTempPrefix = "deflate-";
constexpr std::string_view smallTempPrefix = "small-";

// The 66 bytes of key material of one entry.
struct KeyMaterial {
  uint8_t bytes[66];
  const uint8_t* aesKey() const { return bytes; }         // 32 bytes
  const uint8_t* macKey() const { return bytes + 32; }    // 32 bytes
  const uint8_t* verifier() const { return bytes + 64; }  // 2 bytes
};

// PBKDF2-HMAC-SHA1 over the password's UTF-8 bytes and the entry's salt.
Err deriveKeys(std::string_view password, const uint8_t salt[aesSaltLen], KeyMaterial& km);

// The WinZip AES counter mode: a 128-bit little-endian counter, first block
// encrypted with counter value 1. Keystream blocks are made in batches: the
// counters of a batch are written at once, encrypted in one call of the block
// cipher, and the keystream is XORed a machine word at a time. The result is
// byte for byte that of one block at a time, and the state carries over
// between calls.
struct ctrLE {
  // 16 KiB of keystream per cipher call: the cost of the call is lost in it.
  static constexpr size_t batchBlocks = 1024;

  AesBlock* block = nullptr;
  uint8_t counter[16] = {};     // the counter of the last block made
  std::vector<uint8_t> stream;  // keystream not used yet: bytes pos..end
  size_t pos = 0;

  // dst may be src (in-place); both hold n bytes.
  Err XORKeyStream(uint8_t* dst, const uint8_t* src, size_t n);
};

ctrLE newCTRLE(AesBlock& block);

// The 11-byte AES extra field: 01 99 07 00 02 00 41 45 03 08 00.
std::string aesExtra();

// Reads up to n bytes; got == 0 without error at the end of the input.
using Reader = std::function<Err(uint8_t* buf, size_t n, size_t& got)>;
// Takes decoded bytes.
using Sink = std::function<Err(const char* data, size_t n)>;

// Writes one entry from a reader that delivers exactly compLen bytes of a
// finished deflate stream of rawLen plain bytes.
Err writeEncrypted(ZipWriter& zw, const std::string& name, const Reader& compressed, int64_t compLen, int64_t rawLen,
                   const std::string& password, const LocalTime& modified);

// What writing one entry from a file gave.
struct EntryWritten {
  std::string name;    // the entry's name in the archive
  int64_t raw = 0;     // bytes read from the source
  int64_t stored = 0;  // length of the deflate stream (without the 28 bytes of framing)
  std::string sha256;  // of the bytes read, lower-case hexadecimal
};

// The entries' names, in order.
std::vector<std::string> entryNames(const std::vector<EntryWritten>& entries);

// zlib's default level, that of every entry of a nightly archive.
constexpr int nightlyLevel = 6;

// Compresses srcPath (deflate level 6, src/parallel_deflate.h) and writes it
// as one encrypted entry in the same pass: each compressed block is encrypted
// and authenticated as it comes, and the sizes go into the local header at the
// end. The SHA-256 of the source is taken on a thread of its own meanwhile.
// tmpDir is no longer used (no temporary file is needed).
Err AddEncrypted(ZipWriter& zw, const std::string& name, const std::string& srcPath, const std::string& tmpDir,
                 const std::string& password, const LocalTime& modified, EntryWritten& written);
// The same at another deflate level (1 to 9); sourceFault tells whether the
// error came from opening or reading srcPath before anything of the entry
// reached the archive (the caller may then skip the file and go on). The entry
// starts once its first compressed block is there: a read that fails later
// leaves an unfinished entry, as any other error.
Err addEncryptedFile(ZipWriter& zw, const std::string& name, const std::string& srcPath, const std::string& tmpDir,
                     const std::string& password, const LocalTime& modified, EntryWritten& written, bool& sourceFault,
                     int level = nightlyLevel);
// The same from a file open for reading (read from where it stands to its end).
Err addEncryptedOpenFile(ZipWriter& zw, const std::string& name, File& src, const std::string& tmpDir,
                         const std::string& password, const LocalTime& modified, EntryWritten& written,
                         bool& sourceFault, int level = nightlyLevel);
// Adds a small text held in memory as one entry (tmpDir is not used).
Err AddEncryptedBytes(ZipWriter& zw, const std::string& name, std::string_view data, const std::string& tmpDir,
                      const std::string& password, const LocalTime& modified);

// Decrypts ciphertext as it is read and feeds it to the HMAC first.
struct decryptReader {
  Reader r;
  ctrLE ctr;
  HmacSha1 mac;
  Err Read(uint8_t* buf, size_t n, size_t& got);
};

// Checks the password, decrypts and decompresses entry e into dst and
// authenticates it. count: plain bytes handed to dst. Output is valid only
// when no error comes back. A wrong password gives ErrBadPassword itself,
// before anything reaches dst.
Err ExtractEncrypted(ZipReader& zr, const ZipEntry& e, const std::string& password, const Sink& dst, int64_t& count);

}  // namespace arcadel
