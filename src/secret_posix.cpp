// Linux stand-in for DPAPI: a 256-bit key per user, kept in the user's
// configuration folder ($XDG_CONFIG_HOME or $HOME/.config, "arcadel/seal.key",
// mode 0600 in a 0700 folder), and AES-256-GCM. Blob layout:
//   "ARC" 0x01 | 12-byte random nonce | ciphertext | 16-byte tag
// with the 4-byte header authenticated too. Another home folder is another
// user: its key does not open the blob.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "crypto.h"
#include "errno_posix.h"
#include "fs.h"
#include "osenv.h"
#include "paths.h"
#include "secret.h"
#include "text.h"

namespace arcadel {

static const char blobHeader[4] = {'A', 'R', 'C', 1};
static constexpr size_t keySize = 32, nonceSize = 12, tagSize = 16;

// The key material, wiped when it goes out of scope.
struct SealKey {
  unsigned char bytes[keySize];
  ~SealKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

static Err configHome(std::string& dir) {
  dir = getEnv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is invalid and ignored.
  if (!dir.empty() && dir[0] == '/') return {};
  std::string home = getEnv("HOME");
  if (home.empty()) return newError("sealing key: neither $XDG_CONFIG_HOME nor $HOME is set");
  dir = joinPath(home, ".config");
  return {};
}

// The key folder, created when asked; it must belong to this user and is kept
// closed to everybody else.
static Err keyFolder(bool create, std::string& dir) {
  std::string base;
  if (Err e = configHome(base)) return e;
  dir = joinPath(base, "arcadel");
  if (!create) return {};
  if (Err e = mkdirAll(base, 0700)) return e;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return posixError("mkdir", dir, errno);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return posixError("lstat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return posixError("mkdir", dir, ENOTDIR);
  if (st.st_uid != ::geteuid()) return newError(format("sealing key folder %s belongs to another user", dir));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return posixError("chmod", dir, errno);
  return {};
}

// Reads the key file; refuses one that other users could read or replace.
static Err readKey(const std::string& path, SealKey& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return posixError("open sealing key", path, errno);
  struct stat st;
  Err err;
  if (::fstat(fd, &st) != 0) {
    err = posixError("stat sealing key", path, errno);
  } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    err = newError(format("sealing key %s must be a file of this user with mode 0600", path));
  } else if (st.st_size != off_t(keySize)) {
    err = newError(format("sealing key %s has the wrong size", path));
  } else {
    size_t got = 0;
    while (got < keySize) {
      ssize_t r = ::read(fd, key.bytes + got, keySize - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        err = r < 0 ? posixError("read sealing key", path, errno) : newError(format("sealing key %s is short", path));
        break;
      }
      got += size_t(r);
    }
  }
  ::close(fd);
  return err;
}

// Writes a new random key under a temporary name and links it to the final
// name; link never replaces, so of two processes racing on first use the
// first one's key stays and both go on with it.
static Err createKey(const std::string& dir, const std::string& path) {
  SealKey fresh;
  if (Err e = randomBytes(fresh.bytes, keySize)) return e;
  std::string tmp = joinPath(dir, ".seal.key.XXXXXX");
  int fd = ::mkstemp(tmp.data());  // mode 0600
  if (fd < 0) return posixError("create", tmp, errno);
  Err err;
  size_t done = 0;
  while (!err && done < keySize) {
    ssize_t w = ::write(fd, fresh.bytes + done, keySize - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) err = posixError("write", tmp, errno);
    else done += size_t(w);
  }
  if (!err && ::fsync(fd) != 0) err = posixError("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = posixError("close", tmp, errno);
  if (!err && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) err = posixError("link", path, errno);
  ::unlink(tmp.c_str());
  if (err) return err;
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

static Err loadKey(bool create, SealKey& key) {
  std::string dir;
  if (Err e = keyFolder(create, dir)) return e;
  std::string path = joinPath(dir, "seal.key");
  if (create && !pathExists(path)) {
    if (Err e = createKey(dir, path)) return e;
  }
  return readKey(path, key);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Err protectBytes(std::string_view plain, std::string& blob) {
  blob.clear();
  SealKey key;
  if (Err e = loadKey(true, key)) return e;
  unsigned char nonce[nonceSize];
  if (Err e = randomBytes(nonce, nonceSize)) return e;
  std::string out(sizeof blobHeader + nonceSize + plain.size() + tagSize, '\0');
  std::memcpy(out.data(), blobHeader, sizeof blobHeader);
  std::memcpy(out.data() + sizeof blobHeader, nonce, nonceSize);
  auto* ct = reinterpret_cast<unsigned char*>(out.data()) + sizeof blobHeader + nonceSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, fin = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(blobHeader),
                        int(sizeof blobHeader)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size())) !=
          1 ||
      EVP_EncryptFinal_ex(ctx.get(), ct + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(tagSize), ct + plain.size()) != 1)
    return newError("AES-GCM encryption failed");
  blob = std::move(out);
  return {};
}

Err unprotectBytes(std::string_view blob, std::string& plain) {
  plain.clear();
  if (blob.size() < sizeof blobHeader + nonceSize + tagSize ||
      std::memcmp(blob.data(), blobHeader, sizeof blobHeader) != 0)
    return osError("the data is not a sealed blob of this program", EBADMSG);
  SealKey key;
  if (Err e = loadKey(false, key)) return e;
  auto* nonce = reinterpret_cast<const unsigned char*>(blob.data()) + sizeof blobHeader;
  auto* ct = nonce + nonceSize;
  size_t ctLen = blob.size() - sizeof blobHeader - nonceSize - tagSize;
  std::string out(ctLen, '\0');
  auto* pt = reinterpret_cast<unsigned char*>(out.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, fin = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(blobHeader),
                        int(sizeof blobHeader)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), pt, &len, ct, int(ctLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(tagSize), const_cast<unsigned char*>(ct + ctLen)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), pt + len, &fin) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return osError("the data does not open with this user's sealing key", EBADMSG);
  }
  plain = std::move(out);
  return {};
}

}  // namespace arcadel
