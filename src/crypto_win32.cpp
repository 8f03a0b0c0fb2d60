#include <windows.h>
#include <bcrypt.h>

#include <climits>
#include <vector>

#include "crypto.h"
#include "text.h"

namespace arcadel {

static Err ntError(const char* what, NTSTATUS status) {
  return osError(format("%s: NTSTATUS 0x%08x", what, uint32_t(status)), long(status));
}

Err randomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ULONG chunk = n > 0x40000000 ? 0x40000000 : ULONG(n);
    NTSTATUS st = BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(st)) return ntError("BCryptGenRandom", st);
    p += chunk;
    n -= chunk;
  }
  return {};
}

// Algorithm providers are opened once per process and kept: opening one is slow.
struct Provider {
  BCRYPT_ALG_HANDLE handle = nullptr;
  NTSTATUS status = 0;
};

Err sha1(const void* data, size_t n, uint8_t out[20]) {
  static Provider p = [] {
    Provider r;
    r.status = BCryptOpenAlgorithmProvider(&r.handle, BCRYPT_SHA1_ALGORITHM, nullptr, 0);
    return r;
  }();
  if (!BCRYPT_SUCCESS(p.status)) return ntError("BCryptOpenAlgorithmProvider", p.status);
  if (n > ULONG_MAX) return newError("sha1: input too long");
  BCRYPT_HASH_HANDLE h = nullptr;
  NTSTATUS st = BCryptCreateHash(p.handle, &h, nullptr, 0, nullptr, 0, 0);
  if (BCRYPT_SUCCESS(st)) st = BCryptHashData(h, static_cast<PUCHAR>(const_cast<void*>(data)), ULONG(n), 0);
  if (BCRYPT_SUCCESS(st)) st = BCryptFinishHash(h, out, 20, 0);
  if (h) BCryptDestroyHash(h);
  if (!BCRYPT_SUCCESS(st)) return ntError("sha1", st);
  return {};
}

static const Provider& hmacSha1Provider() {
  static Provider p = [] {
    Provider r;
    r.status = BCryptOpenAlgorithmProvider(&r.handle, BCRYPT_SHA1_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    return r;
  }();
  return p;
}

static const Provider& aesEcbProvider() {
  static Provider p = [] {
    Provider r;
    r.status = BCryptOpenAlgorithmProvider(&r.handle, BCRYPT_AES_ALGORITHM, nullptr, 0);
    if (BCRYPT_SUCCESS(r.status)) {
      r.status = BCryptSetProperty(r.handle, BCRYPT_CHAINING_MODE, (PUCHAR)BCRYPT_CHAIN_MODE_ECB,
                                   sizeof(BCRYPT_CHAIN_MODE_ECB), 0);
    }
    return r;
  }();
  return p;
}

Err pbkdf2SHA1(std::string_view password, const uint8_t* salt, size_t saltLen, uint32_t iterations, uint8_t* out,
               size_t outLen) {
  const Provider& prf = hmacSha1Provider();
  if (!BCRYPT_SUCCESS(prf.status)) return ntError("BCryptOpenAlgorithmProvider", prf.status);
  if (password.size() > ULONG_MAX || saltLen > ULONG_MAX || outLen > ULONG_MAX)
    return newError("pbkdf2: input too long");
  // The provider rejects a null pointer even for an empty password.
  static uint8_t none = 0;
  PUCHAR pw = password.empty() ? &none : (PUCHAR)password.data();
  NTSTATUS st = BCryptDeriveKeyPBKDF2(prf.handle, pw, ULONG(password.size()), (PUCHAR)salt, ULONG(saltLen), iterations,
                                      out, ULONG(outLen), 0);
  if (!BCRYPT_SUCCESS(st)) return ntError("BCryptDeriveKeyPBKDF2", st);
  return {};
}

struct AesBlock::Impl {
  BCRYPT_KEY_HANDLE key = nullptr;
  ~Impl() {
    if (key) BCryptDestroyKey(key);
  }
};

AesBlock::AesBlock() = default;
AesBlock::~AesBlock() = default;
AesBlock::AesBlock(AesBlock&&) noexcept = default;
AesBlock& AesBlock::operator=(AesBlock&&) noexcept = default;

Err AesBlock::init(const uint8_t key[32]) {
  const Provider& aes = aesEcbProvider();
  if (!BCRYPT_SUCCESS(aes.status)) return ntError("BCryptOpenAlgorithmProvider", aes.status);
  impl_ = std::make_unique<Impl>();
  NTSTATUS st = BCryptGenerateSymmetricKey(aes.handle, &impl_->key, nullptr, 0, (PUCHAR)key, 32, 0);
  if (!BCRYPT_SUCCESS(st)) return ntError("BCryptGenerateSymmetricKey", st);
  return {};
}

Err AesBlock::encrypt(const uint8_t* in, uint8_t* out, size_t blocks) {
  if (!impl_) return newError("aes: no key");
  while (blocks > 0) {
    size_t chunk = blocks > 0x4000000 ? 0x4000000 : blocks;
    ULONG done = 0;
    NTSTATUS st =
        BCryptEncrypt(impl_->key, (PUCHAR)in, ULONG(chunk * 16), nullptr, nullptr, 0, out, ULONG(chunk * 16), &done, 0);
    if (!BCRYPT_SUCCESS(st)) return ntError("BCryptEncrypt", st);
    if (done != chunk * 16) return newError("BCryptEncrypt: short output");
    in += chunk * 16;
    out += chunk * 16;
    blocks -= chunk;
  }
  return {};
}

static const Provider& sha256Provider() {
  static Provider p = [] {
    Provider r;
    r.status = BCryptOpenAlgorithmProvider(&r.handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    return r;
  }();
  return p;
}

struct Sha256::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Impl() {
    if (hash) BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() = default;
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Err Sha256::init() {
  const Provider& prov = sha256Provider();
  if (!BCRYPT_SUCCESS(prov.status)) return ntError("BCryptOpenAlgorithmProvider", prov.status);
  impl_ = std::make_unique<Impl>();
  // The hash object's memory is left to CNG (supported since Windows 7).
  NTSTATUS st = BCryptCreateHash(prov.handle, &impl_->hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(st)) return ntError("BCryptCreateHash", st);
  return {};
}

Err Sha256::update(const void* data, size_t n) {
  if (!impl_) return newError("sha256: not started");
  auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    ULONG chunk = n > 0x40000000 ? 0x40000000 : ULONG(n);
    NTSTATUS st = BCryptHashData(impl_->hash, (PUCHAR)p, chunk, 0);
    if (!BCRYPT_SUCCESS(st)) return ntError("BCryptHashData", st);
    p += chunk;
    n -= chunk;
  }
  return {};
}

Err Sha256::final(uint8_t out[size]) {
  if (!impl_) return newError("sha256: not started");
  NTSTATUS st = BCryptFinishHash(impl_->hash, out, ULONG(size), 0);
  if (!BCRYPT_SUCCESS(st)) return ntError("BCryptFinishHash", st);
  return {};
}

struct HmacSha1::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::vector<uint8_t> object;
  ~Impl() {
    if (hash) BCryptDestroyHash(hash);
  }
};

HmacSha1::HmacSha1() = default;
HmacSha1::~HmacSha1() = default;
HmacSha1::HmacSha1(HmacSha1&&) noexcept = default;
HmacSha1& HmacSha1::operator=(HmacSha1&&) noexcept = default;

Err HmacSha1::init(const uint8_t* key, size_t keyLen) {
  const Provider& prov = hmacSha1Provider();
  if (!BCRYPT_SUCCESS(prov.status)) return ntError("BCryptOpenAlgorithmProvider", prov.status);
  impl_ = std::make_unique<Impl>();
  DWORD objectLen = 0;
  ULONG got = 0;
  NTSTATUS st = BCryptGetProperty(prov.handle, BCRYPT_OBJECT_LENGTH, (PUCHAR)&objectLen, sizeof objectLen, &got, 0);
  if (!BCRYPT_SUCCESS(st)) return ntError("BCryptGetProperty", st);
  impl_->object.resize(objectLen ? objectLen : 1);
  st = BCryptCreateHash(prov.handle, &impl_->hash, impl_->object.data(), ULONG(objectLen), (PUCHAR)key, ULONG(keyLen),
                        0);
  if (!BCRYPT_SUCCESS(st)) return ntError("BCryptCreateHash", st);
  return {};
}

Err HmacSha1::update(const uint8_t* data, size_t n) {
  if (!impl_) return newError("hmac: no key");
  while (n > 0) {
    ULONG chunk = n > 0x40000000 ? 0x40000000 : ULONG(n);
    NTSTATUS st = BCryptHashData(impl_->hash, (PUCHAR)data, chunk, 0);
    if (!BCRYPT_SUCCESS(st)) return ntError("BCryptHashData", st);
    data += chunk;
    n -= chunk;
  }
  return {};
}

Err HmacSha1::final(uint8_t out[size]) {
  if (!impl_) return newError("hmac: no key");
  NTSTATUS st = BCryptFinishHash(impl_->hash, out, ULONG(size), 0);
  if (!BCRYPT_SUCCESS(st)) return ntError("BCryptFinishHash", st);
  return {};
}

}  // namespace arcadel
