// Benchmark helper: times one stage of the archive path at a time, through the
// program's own units, so that the Windows build (CNG, the Win32 file calls,
// the MinGW zlib and threads) can be set beside the native one on the same
// bytes. Only the stage itself is timed; loading the input is not.
//
//   stages STAGE FILE MIB DIR
//     STAGE   deflate   zlib level 6, one thread, 1 MiB at a time
//             pdeflate  the parallel deflate of the packing step
//             inflate   zlib inflate of that stream
//             aes       AES-256 in the archive's counter mode, 1 MiB per call
//             aesbuf    the same counter mode on the first 1 MiB, over and over (MIB
//                       times): as `openssl speed` times OpenSSL's own, from the cache
//             aes1      the block cipher alone, one 16-byte block per call
//             sha256    SHA-256, 1 MiB per call (the fingerprint of each entry)
//             hmac      HMAC-SHA1, 1 MiB per call
//             keys      PBKDF2-HMAC-SHA1 key derivation of one entry (times 20)
//             write     1 MiB writes into a new file in DIR
//             read      1 MiB reads of that file (from the cache)
//             sync      the flush to the disk of that file (fsync / FlushFileBuffers)
//             starts    the parallel deflate of 100 small files (4 KiB each)
//             load      nothing: what every run costs besides its stage
//     FILE    input: the first MIB MiB of a backup-like file (bench/pages.cpp)
// Prints "STAGE mib=MIB bytes=N seconds=S threads=T": N bytes the stage
// produced (deflate: the compressed length), T the parallel deflate's threads.
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "aeszip.h"
#include "crypto.h"
#include "fs.h"
#include "parallel_deflate.h"
#include "paths.h"

using namespace arcadel;

namespace {

constexpr size_t chunk = size_t(1) << 20;

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int fail(const Err& e) {
  std::fprintf(stderr, "error: %s\n", e.text().c_str());
  return 1;
}

Err load(const std::string& path, size_t bytes, std::vector<uint8_t>& data) {
  File f;
  if (Err e = openRead(path, f)) return e;
  data.resize(bytes);
  size_t at = 0;
  while (at < bytes) {
    size_t got = 0;
    if (Err e = f.read(data.data() + at, bytes - at, got)) return e;
    if (got == 0) return newError(path + ": shorter than asked");
    at += got;
  }
  return {};
}

// Raw deflate, level 6, fed 1 MiB at a time, as one stream.
std::vector<uint8_t> deflateAll(const std::vector<uint8_t>& in) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> out(deflateBound(&zs, uLong(in.size())));
  zs.next_out = out.data();
  zs.avail_out = uInt(out.size());
  for (size_t at = 0; at < in.size(); at += chunk) {
    size_t n = std::min(chunk, in.size() - at);
    zs.next_in = const_cast<uint8_t*>(in.data() + at);
    zs.avail_in = uInt(n);
    deflate(&zs, at + n == in.size() ? Z_FINISH : Z_NO_FLUSH);
  }
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

Err inflateAll(const std::vector<uint8_t>& in, size_t& produced) {
  z_stream zs{};
  inflateInit2(&zs, -15);
  std::vector<uint8_t> out(chunk);
  produced = 0;
  int r = Z_OK;
  for (size_t at = 0; at < in.size() && r != Z_STREAM_END; at += chunk) {
    zs.next_in = const_cast<uint8_t*>(in.data() + at);
    zs.avail_in = uInt(std::min(chunk, in.size() - at));
    do {
      zs.next_out = out.data();
      zs.avail_out = uInt(out.size());
      r = inflate(&zs, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return newError("inflate: bad stream");
      produced += out.size() - zs.avail_out;
    } while (zs.avail_out == 0 && r != Z_STREAM_END);
  }
  inflateEnd(&zs);
  return {};
}

Err parallelDeflate(const std::vector<uint8_t>& in, size_t& produced) {
  size_t at = 0;
  produced = 0;
  BlockReader reads = [&](uint8_t* buf, size_t n, size_t& got) {
    got = std::min(n, in.size() - at);
    std::copy(in.begin() + std::ptrdiff_t(at), in.begin() + std::ptrdiff_t(at + got), buf);
    at += got;
    return Err{};
  };
  BlockWriter writes = [&](const uint8_t*, size_t n) {
    produced += n;
    return Err{};
  };
  int64_t raw = 0;
  return deflateParallel(reads, writes, 6, 0, raw);
}

Err encryptAll(std::vector<uint8_t>& data) {
  uint8_t key[32] = {1, 2, 3};
  AesBlock cipher;
  if (Err e = cipher.init(key)) return e;
  ctrLE ctr = newCTRLE(cipher);
  for (size_t at = 0; at < data.size(); at += chunk) {
    size_t n = std::min(chunk, data.size() - at);
    if (Err e = ctr.XORKeyStream(data.data() + at, data.data() + at, n)) return e;
  }
  return {};
}

Err encryptOneBuffer(std::vector<uint8_t>& data, size_t& produced) {
  uint8_t key[32] = {1, 2, 3};
  AesBlock cipher;
  if (Err e = cipher.init(key)) return e;
  ctrLE ctr = newCTRLE(cipher);
  size_t n = std::min(chunk, data.size());
  produced = 0;
  for (size_t at = 0; at < data.size(); at += chunk) {
    if (Err e = ctr.XORKeyStream(data.data(), data.data(), n)) return e;
    produced += n;
  }
  return {};
}

Err fingerprintAll(const std::vector<uint8_t>& data) {
  Sha256 digest;
  uint8_t sum[Sha256::size];
  if (Err e = digest.init()) return e;
  for (size_t at = 0; at < data.size(); at += chunk)
    if (Err e = digest.update(data.data() + at, std::min(chunk, data.size() - at))) return e;
  return digest.final(sum);
}

Err encryptBlockByBlock(std::vector<uint8_t>& data) {
  uint8_t key[32] = {1, 2, 3};
  AesBlock cipher;
  if (Err e = cipher.init(key)) return e;
  for (size_t at = 0; at + 16 <= data.size(); at += 16)
    if (Err e = cipher.encrypt(data.data() + at, data.data() + at, 1)) return e;
  return {};
}

Err smallFiles(const std::vector<uint8_t>& data, size_t& produced) {
  std::vector<uint8_t> small(data.begin(), data.begin() + std::ptrdiff_t(std::min<size_t>(4096, data.size())));
  produced = 0;
  for (int i = 0; i < 100; i++) {
    size_t n = 0;
    if (Err e = parallelDeflate(small, n)) return e;
    produced += n;
  }
  return {};
}

Err authenticateAll(const std::vector<uint8_t>& data) {
  uint8_t key[32] = {4, 5, 6}, code[HmacSha1::size];
  HmacSha1 mac;
  if (Err e = mac.init(key, sizeof key)) return e;
  for (size_t at = 0; at < data.size(); at += chunk)
    if (Err e = mac.update(data.data() + at, std::min(chunk, data.size() - at))) return e;
  return mac.final(code);
}

Err deriveMany() {
  const uint8_t salt[aesSaltLen] = {7};
  KeyMaterial km;
  for (int i = 0; i < 20; i++)
    if (Err e = deriveKeys("contraseña de la clínica 2026", salt, km)) return e;
  return {};
}

Err writeAll(const std::string& path, const std::vector<uint8_t>& data, File& f) {
  if (Err e = createFile(path, f)) return e;
  for (size_t at = 0; at < data.size(); at += chunk)
    if (Err e = f.write(data.data() + at, std::min(chunk, data.size() - at))) return e;
  return {};
}

Err readAll(const std::string& path, std::vector<uint8_t>& buf, size_t& total) {
  File f;
  if (Err e = openRead(path, f)) return e;
  total = 0;
  for (;;) {
    size_t got = 0;
    if (Err e = f.read(buf.data(), chunk, got)) return e;
    if (got == 0) return {};
    total += got;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: stages STAGE FILE MIB DIR (stages: see the top of bench/stages.cpp)\n");
    return 2;
  }
  std::string stage = argv[1], dir = argv[4];
  long mib = std::atol(argv[3]);
  std::vector<uint8_t> data;
  if (Err e = load(argv[2], size_t(mib) << 20, data)) return fail(e);
  std::string scratch = joinPath(dir, "stages-" + stage + ".tmp");

  // Untimed preparation: the compressed stream for inflate, the file for read and sync.
  std::vector<uint8_t> stream;
  if (stage == "inflate") stream = deflateAll(data);
  File f;
  if (stage == "read" || stage == "sync") {
    if (Err e = writeAll(scratch, data, f)) return fail(e);
    if (stage == "read")
      if (Err e = f.close()) return fail(e);
  }

  size_t bytes = data.size();
  Err err;
  Clock::time_point t0 = Clock::now();
  if (stage == "deflate") {
    bytes = deflateAll(data).size();
  } else if (stage == "pdeflate") {
    err = parallelDeflate(data, bytes);
  } else if (stage == "inflate") {
    err = inflateAll(stream, bytes);
  } else if (stage == "aes") {
    err = encryptAll(data);
  } else if (stage == "aesbuf") {
    err = encryptOneBuffer(data, bytes);
  } else if (stage == "sha256") {
    err = fingerprintAll(data);
  } else if (stage == "aes1") {
    err = encryptBlockByBlock(data);
  } else if (stage == "starts") {
    err = smallFiles(data, bytes);
  } else if (stage == "load") {
  } else if (stage == "hmac") {
    err = authenticateAll(data);
  } else if (stage == "keys") {
    err = deriveMany();
  } else if (stage == "write") {
    err = writeAll(scratch, data, f);
    if (!err) err = f.close();
  } else if (stage == "read") {
    err = readAll(scratch, data, bytes);
  } else if (stage == "sync") {
    err = f.sync();
  } else {
    std::fprintf(stderr, "unknown stage %s\n", stage.c_str());
    return 2;
  }
  double seconds = since(t0);
  (void)f.close();
  (void)removeFile(scratch);
  if (err) return fail(err);
  std::printf("%s mib=%ld bytes=%zu seconds=%.6f threads=%u\n", stage.c_str(), mib, bytes, seconds, workerThreads());
  return 0;
}
