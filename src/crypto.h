// Cryptographic primitives: Windows CNG (bcrypt) on Windows, OpenSSL libcrypto on Linux.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"

namespace arcadel {

// Fills buf with n bytes from the system's cryptographic random source.
Err randomBytes(void* buf, size_t n);

// SHA-1 of data (20 bytes). Used where Windows derives a name from it, not for secrets.
Err sha1(const void* data, size_t n, uint8_t out[20]);

// PBKDF2 (RFC 8018) with HMAC-SHA1 as the pseudo-random function.
Err pbkdf2SHA1(std::string_view password, const uint8_t* salt, size_t saltLen, uint32_t iterations, uint8_t* out,
               size_t outLen);

// The AES-256 block cipher, applied block by block (ECB) to whole 16-byte blocks.
class AesBlock {
 public:
  AesBlock();
  ~AesBlock();
  AesBlock(AesBlock&&) noexcept;
  AesBlock& operator=(AesBlock&&) noexcept;

  Err init(const uint8_t key[32]);
  // Encrypts blocks * 16 bytes; in and out may be the same buffer.
  Err encrypt(const uint8_t* in, uint8_t* out, size_t blocks);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// SHA-256, fed in pieces: the fingerprint of what an archive holds.
class Sha256 {
 public:
  static constexpr size_t size = 32;

  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  Err init();
  Err update(const void* data, size_t n);
  // The 32-byte digest of everything fed since init.
  Err final(uint8_t out[size]);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The SHA-256 of data as lower-case hexadecimal.
Err sha256Hex(std::string_view data, std::string& hex);
// The SHA-256 of a whole file as lower-case hexadecimal, read in 1 MiB pieces.
Err sha256File(const std::string& path, std::string& hex);

// HMAC-SHA1, fed in pieces.
class HmacSha1 {
 public:
  static constexpr size_t size = 20;

  HmacSha1();
  ~HmacSha1();
  HmacSha1(HmacSha1&&) noexcept;
  HmacSha1& operator=(HmacSha1&&) noexcept;

  Err init(const uint8_t* key, size_t keyLen);
  Err update(const uint8_t* data, size_t n);
  // The 20-byte code over everything fed since init.
  Err final(uint8_t out[size]);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace arcadel
