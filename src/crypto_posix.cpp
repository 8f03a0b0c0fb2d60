#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

#include "crypto.h"
#include "text.h"

namespace arcadel {

static Err opensslError(const char* what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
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

Err sha1(const void* data, size_t n, uint8_t out[20]) {
  unsigned int len = 0;
  if (EVP_Digest(data, n, out, &len, EVP_sha1(), nullptr) != 1 || len != 20) return opensslError("sha1");
  return {};
}

Err pbkdf2SHA1(std::string_view password, const uint8_t* salt, size_t saltLen, uint32_t iterations, uint8_t* out,
               size_t outLen) {
  if (password.size() > INT_MAX || saltLen > INT_MAX || outLen > INT_MAX || iterations > INT_MAX)
    return newError("pbkdf2: input too long");
  if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), int(password.size()), salt, int(saltLen), int(iterations), int(outLen),
                             out) != 1)
    return opensslError("pbkdf2");
  return {};
}

struct AesBlock::Impl {
  EVP_CIPHER_CTX* ctx = nullptr;
  ~Impl() { EVP_CIPHER_CTX_free(ctx); }
};

AesBlock::AesBlock() = default;
AesBlock::~AesBlock() = default;
AesBlock::AesBlock(AesBlock&&) noexcept = default;
AesBlock& AesBlock::operator=(AesBlock&&) noexcept = default;

Err AesBlock::init(const uint8_t key[32]) {
  impl_ = std::make_unique<Impl>();
  impl_->ctx = EVP_CIPHER_CTX_new();
  if (!impl_->ctx) return opensslError("aes");
  // EVP picks the processor's AES instructions when it has them.
  if (EVP_EncryptInit_ex(impl_->ctx, EVP_aes_256_ecb(), nullptr, key, nullptr) != 1) return opensslError("aes");
  EVP_CIPHER_CTX_set_padding(impl_->ctx, 0);
  return {};
}

Err AesBlock::encrypt(const uint8_t* in, uint8_t* out, size_t blocks) {
  if (!impl_) return newError("aes: no key");
  while (blocks > 0) {
    size_t chunk = blocks > (INT_MAX / 16) ? INT_MAX / 16 : blocks;
    int outLen = 0;
    if (EVP_EncryptUpdate(impl_->ctx, out, &outLen, in, int(chunk * 16)) != 1 || size_t(outLen) != chunk * 16)
      return opensslError("aes");
    in += chunk * 16;
    out += chunk * 16;
    blocks -= chunk;
  }
  return {};
}

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() = default;
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Err Sha256::init() {
  impl_ = std::make_unique<Impl>();
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) return opensslError("sha256");
  return {};
}

Err Sha256::update(const void* data, size_t n) {
  if (!impl_) return newError("sha256: not started");
  if (n && EVP_DigestUpdate(impl_->ctx, data, n) != 1) return opensslError("sha256");
  return {};
}

Err Sha256::final(uint8_t out[size]) {
  if (!impl_) return newError("sha256: not started");
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, out, &len) != 1 || len != size) return opensslError("sha256");
  return {};
}

struct HmacSha1::Impl {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  ~Impl() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
};

HmacSha1::HmacSha1() = default;
HmacSha1::~HmacSha1() = default;
HmacSha1::HmacSha1(HmacSha1&&) noexcept = default;
HmacSha1& HmacSha1::operator=(HmacSha1&&) noexcept = default;

Err HmacSha1::init(const uint8_t* key, size_t keyLen) {
  impl_ = std::make_unique<Impl>();
  impl_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!impl_->mac) return opensslError("hmac");
  impl_->ctx = EVP_MAC_CTX_new(impl_->mac);
  if (!impl_->ctx) return opensslError("hmac");
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(impl_->ctx, key, keyLen, params) != 1) return opensslError("hmac");
  return {};
}

Err HmacSha1::update(const uint8_t* data, size_t n) {
  if (!impl_) return newError("hmac: no key");
  if (n && EVP_MAC_update(impl_->ctx, data, n) != 1) return opensslError("hmac");
  return {};
}

Err HmacSha1::final(uint8_t out[size]) {
  if (!impl_) return newError("hmac: no key");
  size_t len = 0;
  if (EVP_MAC_final(impl_->ctx, out, &len, size) != 1 || len != size) return opensslError("hmac");
  return {};
}

}  // namespace arcadel
