#include "aeszip.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "fs.h"
#include "parallel_deflate.h"
#include "program.h"
#include "text.h"

namespace arcadel {

namespace {

constexpr size_t bufferSize = 1 << 20;
// The least a reading buffer is made of: small enough that a folder of
// thousands of small files costs no page faults, large enough for inflate.
constexpr size_t smallBufferSize = 64 << 10;
constexpr uint16_t methodAES = 99;
constexpr uint16_t methodDeflate = 8;
constexpr uint16_t methodStore = 0;
constexpr uint16_t aesExtraID = 0x9901;
constexpr uint32_t pbkdf2Iterations = 1000;

// Compares without an early exit, so timing tells nothing about where bytes differ.
bool sameBytes(const uint8_t* a, const uint8_t* b, size_t n) {
  uint8_t diff = 0;
  for (size_t i = 0; i < n; i++) diff |= uint8_t(a[i] ^ b[i]);
  return diff == 0;
}

bool needsUTF8Flag(const std::string& name) {
  for (unsigned char c : name)
    if (c >= 0x80) return validUTF8(name);
  return false;
}

// Runs a clean-up on every way out of a scope.
template <class F>
struct Defer {
  F f;
  ~Defer() { f(); }
};
template <class F>
Defer(F) -> Defer<F>;

// Filled buffers handed from one thread to another in order, a few at most in
// flight: the producer takes an empty one, fills it and passes it on (n == 0
// or an error ends the stream); the consumer's next() gives the following one
// back to the pool. After stop() neither side waits any longer. Buffers are
// made as the producer first needs them: a short stream uses one or two.
class ChunkRelay {
 public:
  ChunkRelay(int depth, size_t size) : unmade_(depth), size_(size) {}

  // An empty buffer for the producer; false once the relay was stopped.
  bool take(std::vector<uint8_t>& buf) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [this] { return stop_ || !free_.empty() || unmade_ > 0; });
    if (stop_) return false;
    if (free_.empty()) {
      unmade_--;
      lock.unlock();
      buf.assign(size_, 0);
      return true;
    }
    buf = std::move(free_.back());
    free_.pop_back();
    return true;
  }

  void pass(std::vector<uint8_t>&& buf, size_t n, Err err) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ready_.push_back({std::move(buf), n, std::move(err)});
    }
    changed_.notify_all();
  }

  // The next chunk: n == 0 at the end. It stays valid until the next call;
  // false once the relay was stopped.
  bool next(const uint8_t*& data, size_t& n, Err& err) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!current_.empty()) free_.push_back(std::move(current_));
    changed_.notify_all();
    changed_.wait(lock, [this] { return stop_ || !ready_.empty(); });
    if (stop_) return false;
    Chunk c = std::move(ready_.front());
    ready_.pop_front();
    current_ = std::move(c.buf);
    data = current_.data();
    n = c.n;
    err = std::move(c.err);
    return true;
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
  }

 private:
  struct Chunk {
    std::vector<uint8_t> buf;
    size_t n = 0;
    Err err;
  };
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::vector<uint8_t>> free_;
  std::deque<Chunk> ready_;
  std::vector<uint8_t> current_;
  int unmade_;  // buffers the pool may still make
  size_t size_;
  bool stop_ = false;
};

// The buffer size for a stream of n bytes.
size_t bufferFor(uint64_t n) { return size_t(std::clamp<uint64_t>(n, smallBufferSize, bufferSize)); }

// Reading, decryption and authentication of an entry run on a thread of their
// own, a few chunks ahead of the caller, who inflates: the two halves of the
// work overlap. The thread has ended once finish() returns or the object is
// destroyed, whatever happened.
class DecryptAhead {
 public:
  // length: how many encrypted bytes the entry holds.
  DecryptAhead(decryptReader& dr, uint64_t length)
      : dr_(dr), relay_(4, bufferFor(length)), thread_([this] { produce(); }) {}
  ~DecryptAhead() { finish(); }
  DecryptAhead(const DecryptAhead&) = delete;
  DecryptAhead& operator=(const DecryptAhead&) = delete;

  // The next chunk of plain (still compressed) bytes: n == 0 at the end of the
  // encrypted data. The chunk stays valid until the next call.
  Err next(const uint8_t*& data, size_t& n) {
    Err err;
    if (!relay_.next(data, n, err)) return newError("lectura detenida");
    return err;
  }

  // Stops the thread (at once when it is still reading) and waits for it.
  void finish() {
    relay_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void produce() {
    std::vector<uint8_t> buf;
    while (relay_.take(buf)) {
      size_t got = 0;
      Err e = dr_.Read(buf.data(), buf.size(), got);
      bool end = e || got == 0;
      relay_.pass(std::move(buf), got, std::move(e));
      if (end) return;
    }
  }

  decryptReader& dr_;
  ChunkRelay relay_;
  std::thread thread_;  // last: it starts once the rest is ready
};

// What inflate gives is handed, a buffer at a time, to a thread of its own
// that passes it to the caller's sink (the SHA-256 of the entry, the file it
// is written to): the sink's work overlaps the inflate instead of following it.
// A small entry is not worth a thread: its sink is called at once. The first
// error of the sink stops the relay; finish() returns it.
class EmitBehind {
 public:
  // size: the plain bytes the entry says it holds.
  template <class Emit>
  EmitBehind(const Emit& emit, uint64_t size) : emit_(emit), relay_(4, bufferFor(size)) {
    if (size > bufferSize) thread_ = std::thread([this] { consume(); });
  }
  ~EmitBehind() { (void)finish(); }
  EmitBehind(const EmitBehind&) = delete;
  EmitBehind& operator=(const EmitBehind&) = delete;

  // An empty buffer to fill; false once the sink failed.
  bool take(std::vector<uint8_t>& buf) {
    if (thread_.joinable()) return relay_.take(buf);
    if (err_) return false;
    if (spare_.empty()) spare_.assign(smallBufferSize, 0);
    buf = std::move(spare_);
    return true;
  }

  // n bytes of buf for the sink; n == 0 ends the stream.
  void pass(std::vector<uint8_t>&& buf, size_t n) {
    if (thread_.joinable()) return relay_.pass(std::move(buf), n, {});
    if (n > 0 && !err_) err_ = emit_(buf.data(), n);
    spare_ = std::move(buf);
  }

  // Waits for the sink to take everything passed, or stops it at once when
  // the producer gave up (abandon): then what is still queued is dropped.
  Err finish(bool abandon = true) {
    if (abandon) relay_.stop();
    if (thread_.joinable()) thread_.join();
    return err_;
  }

 private:
  void consume() {
    const uint8_t* data = nullptr;
    size_t n = 0;
    Err ignored;
    while (relay_.next(data, n, ignored) && n > 0) {
      if (Err e = emit_(data, n)) {
        err_ = e;
        relay_.stop();
        return;
      }
    }
  }

  std::function<Err(const uint8_t*, size_t)> emit_;
  Err err_;
  std::vector<uint8_t> spare_;
  ChunkRelay relay_;
  std::thread thread_;
};

}  // namespace

Err deriveKeys(std::string_view password, const uint8_t salt[aesSaltLen], KeyMaterial& km) {
  return pbkdf2SHA1(password, salt, aesSaltLen, pbkdf2Iterations, km.bytes, sizeof km.bytes);
}

ctrLE newCTRLE(AesBlock& block) {
  ctrLE c;  // counter zero, stream empty: the first byte makes a new batch
  c.block = &block;
  return c;
}

namespace {

[[maybe_unused]] uint64_t byteSwap64(uint64_t v) {
  uint64_t r = 0;
  for (int i = 0; i < 8; i++) r = (r << 8) | ((v >> (8 * i)) & 0xFF);
  return r;
}

uint64_t load64LE(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = byteSwap64(v);
  return v;
}

void store64LE(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = byteSwap64(v);
  std::memcpy(p, &v, 8);
}

// The next blocks' counters, one after the other, carrying from the low half into the high one.
void writeCounters(uint8_t counter[16], uint8_t* out, size_t blocks) {
  uint64_t lo = load64LE(counter), hi = load64LE(counter + 8);
  if (lo <= UINT64_MAX - blocks) {
    // No carry within the batch (every batch but one in 2^54): the high half stays.
    for (size_t b = 0; b < blocks; b++) {
      store64LE(out + 16 * b, lo + b + 1);
      store64LE(out + 16 * b + 8, hi);
    }
    lo += blocks;
  } else {
    for (size_t b = 0; b < blocks; b++) {
      if (++lo == 0) hi++;
      store64LE(out + 16 * b, lo);
      store64LE(out + 16 * b + 8, hi);
    }
  }
  store64LE(counter, lo);
  store64LE(counter + 8, hi);
}

// dst = src XOR ks, a machine word at a time; dst may be src.
void xorWords(uint8_t* dst, const uint8_t* src, const uint8_t* ks, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a, k;
    std::memcpy(&a, src + i, 8);
    std::memcpy(&k, ks + i, 8);
    a ^= k;
    std::memcpy(dst + i, &a, 8);
  }
  for (; i < n; i++) dst[i] = uint8_t(src[i] ^ ks[i]);
}

}  // namespace

Err ctrLE::XORKeyStream(uint8_t* dst, const uint8_t* src, size_t n) {
  while (n > 0) {
    if (pos == stream.size()) {
      stream.resize(batchBlocks * 16);
      writeCounters(counter, stream.data(), batchBlocks);
      if (Err e = block->encrypt(stream.data(), stream.data(), batchBlocks)) return e;
      pos = 0;
    }
    size_t c = std::min(n, stream.size() - pos);
    xorWords(dst, src, stream.data() + pos, c);
    dst += c;
    src += c;
    n -= c;
    pos += c;
  }
  return {};
}

std::string aesExtra() {
  static const char field[] = {0x01, char(0x99), 0x07, 0x00, 0x02, 0x00, 'A', 'E', 0x03, 0x08, 0x00};
  return std::string(field, sizeof field);
}

namespace {

// Sources of this size or more get ZIP64 sizes in their local header when
// their entry starts: the header cannot grow once written, and a source may
// still grow while it is read.
constexpr uint64_t zip64From = uint64_t(1) << 31;

// The encryption of one entry as its bytes pass: the keys from a new salt, the
// counter mode and the authentication code. Not moved once started (the
// counter mode points at the cipher).
struct EntrySealer {
  uint8_t salt[aesSaltLen];
  KeyMaterial km;
  AesBlock cipher;
  ctrLE ctr;
  HmacSha1 mac;
};

Err startSealer(const std::string& password, EntrySealer& s) {
  if (password.empty()) return newError("falta la contraseña de las copias");
  if (Err e = randomBytes(s.salt, sizeof s.salt)) return e;
  if (Err e = deriveKeys(password, s.salt, s.km)) return e;
  if (Err e = s.cipher.init(s.km.aesKey())) return e;
  s.ctr = newCTRLE(s.cipher);
  return s.mac.init(s.km.macKey(), 32);
}

// The header fields of an AES entry; the sizes are the caller's.
ZipEntry aesHeader(const std::string& name, const LocalTime& modified) {
  ZipEntry h;
  h.name = name;
  h.versionMadeBy = 0x003F;
  h.versionNeeded = 0x0033;
  // Bit 0: encrypted. Bit 11 only for names beyond ASCII, which are UTF-8:
  // without it readers take the name as code page 437.
  h.flags = needsUTF8Flag(name) ? 0x0801 : 0x0001;
  h.method = methodAES;
  dosDateTime(modified, h.modDate, h.modTime);
  h.crc32 = 0;
  h.extra = aesExtra();
  return h;
}

// Salt and password verifier, the start of the entry's data.
Err writeSaltAndVerifier(ZipWriter& zw, const EntrySealer& s) {
  if (Err e = zipWrite(zw, s.salt, sizeof s.salt)) return e;
  return zipWrite(zw, s.km.verifier(), aesVerifierLen);
}

// Encrypts n bytes in place, authenticates them and writes them to the entry.
Err writeSealed(ZipWriter& zw, EntrySealer& s, uint8_t* data, size_t n) {
  if (Err e = s.ctr.XORKeyStream(data, data, n)) return e;
  if (Err e = s.mac.update(data, n)) return e;
  return zipWrite(zw, data, n);
}

// The first 10 bytes of the HMAC over everything encrypted, the end of the entry's data.
Err writeCode(ZipWriter& zw, EntrySealer& s) {
  uint8_t code[HmacSha1::size];
  if (Err e = s.mac.final(code)) return e;
  return zipWrite(zw, code, aesMacLen);
}

// One entry from reads, compressed, encrypted and written in one pass. The
// entry starts with the first compressed block, so a failure of reads before
// it leaves nothing in the archive (started tells whether it began).
Err packEntry(ZipWriter& zw, const std::string& name, const BlockReader& reads, uint64_t expectedRaw, int level,
              const std::string& password, const LocalTime& modified, EntryWritten& written, bool& started) {
  started = false;
  EntrySealer sealer;
  if (Err e = startSealer(password, sealer)) return e;
  Sha256 digest;
  if (Err e = digest.init()) return e;
  auto start = [&] {
    started = true;
    if (Err e = zipCreateRawUnsized(zw, aesHeader(name, modified), expectedRaw >= zip64From)) return e;
    return writeSaltAndVerifier(zw, sealer);
  };
  int64_t stored = 0;
  BlockWriter writes = [&](uint8_t* data, size_t n) {
    if (!started)
      if (Err e = start()) return e;
    stored += int64_t(n);
    return writeSealed(zw, sealer, data, n);
  };
  BlockSink fingerprint = [&](const uint8_t* data, size_t n) { return digest.update(data, n); };
  int64_t raw = 0;
  if (Err e = deflateParallel(reads, writes, level, 0, raw, fingerprint)) return e;
  if (!started)
    if (Err e = start()) return e;
  uint8_t sum[Sha256::size];
  if (Err e = digest.final(sum)) return e;
  written.name = name;
  written.raw = raw;
  written.stored = stored;
  written.sha256 = hexLower(sum, sizeof sum);
  if (Err e = writeCode(zw, sealer)) return e;
  return zipSetSizes(zw, uint64_t(stored) + aesOverhead, uint64_t(raw));
}

}  // namespace

Err writeEncrypted(ZipWriter& zw, const std::string& name, const Reader& compressed, int64_t compLen, int64_t rawLen,
                   const std::string& password, const LocalTime& modified) {
  if (password.empty()) return newError("falta la contraseña de las copias");
  if (compLen < 0 || rawLen < 0) return errorf("tamaño comprimido inesperado: %d de %d", int64_t(0), compLen);
  EntrySealer sealer;
  if (Err e = startSealer(password, sealer)) return e;
  ZipEntry h = aesHeader(name, modified);
  h.compressedSize = uint64_t(compLen) + aesOverhead;
  h.uncompressedSize = uint64_t(rawLen);
  if (Err e = zipCreateRaw(zw, h)) return e;
  if (Err e = writeSaltAndVerifier(zw, sealer)) return e;

  std::vector<uint8_t> buf(bufferSize);
  int64_t done = 0;
  bool over = false;  // more input than announced: only counted from there on
  for (;;) {
    size_t n = 0;
    Err rerr = compressed(buf.data(), buf.size(), n);
    if (n > 0) {
      if (!over && uint64_t(n) > uint64_t(compLen - done)) over = true;
      if (!over)
        if (Err e = writeSealed(zw, sealer, buf.data(), n)) return e;
      done += int64_t(n);
    }
    if (rerr) return rerr;
    if (n == 0) break;
  }
  if (done != compLen) return errorf("tamaño comprimido inesperado: %d de %d", done, compLen);
  return writeCode(zw, sealer);
}

Err addEncryptedFile(ZipWriter& zw, const std::string& name, const std::string& srcPath, const std::string& tmpDir,
                     const std::string& password, const LocalTime& modified, EntryWritten& written, bool& sourceFault,
                     int level) {
  written = EntryWritten();
  sourceFault = false;
  if (password.empty()) return newError("falta la contraseña de las copias");
  File src;
  if (Err e = openRead(srcPath, src)) {
    sourceFault = true;
    return e;
  }
  return addEncryptedOpenFile(zw, name, src, tmpDir, password, modified, written, sourceFault, level);
}

Err addEncryptedOpenFile(ZipWriter& zw, const std::string& name, File& src, const std::string& tmpDir,
                         const std::string& password, const LocalTime& modified, EntryWritten& written,
                         bool& sourceFault, int level) {
  (void)tmpDir;
  written = EntryWritten();
  sourceFault = false;
  if (password.empty()) return newError("falta la contraseña de las copias");
  int64_t size = 0;
  if (Err e = src.size(size)) {
    sourceFault = true;
    return e;
  }
  // Best effort: what was read needs no closing report.
  Defer closeSource{[&] { (void)src.close(); }};
  bool readFailed = false, started = false;
  BlockReader reads = [&](uint8_t* buf, size_t n, size_t& got) {
    Err e = src.read(buf, n, got);
    if (e) readFailed = true;
    return e;
  };
  Err e = packEntry(zw, name, reads, uint64_t(size), level, password, modified, written, started);
  sourceFault = e && readFailed && !started;
  return e;
}

std::vector<std::string> entryNames(const std::vector<EntryWritten>& entries) {
  std::vector<std::string> names;
  for (const EntryWritten& e : entries) names.push_back(e.name);
  return names;
}

Err AddEncrypted(ZipWriter& zw, const std::string& name, const std::string& srcPath, const std::string& tmpDir,
                 const std::string& password, const LocalTime& modified, EntryWritten& written) {
  bool sourceFault;
  return addEncryptedFile(zw, name, srcPath, tmpDir, password, modified, written, sourceFault);
}

Err AddEncryptedBytes(ZipWriter& zw, const std::string& name, std::string_view data, const std::string& tmpDir,
                      const std::string& password, const LocalTime& modified) {
  size_t pos = 0;
  BlockReader reads = [&](uint8_t* buf, size_t n, size_t& got) {
    got = std::min(n, data.size() - pos);
    std::memcpy(buf, data.data() + pos, got);
    pos += got;
    return Err{};
  };
  EntryWritten written;
  bool started;
  return packEntry(zw, name, reads, data.size(), nightlyLevel, password, modified, written, started);
}

Err decryptReader::Read(uint8_t* buf, size_t n, size_t& got) {
  Err e = r(buf, n, got);
  if (got > 0) {
    if (Err me = mac.update(buf, got)) return me;
    if (Err ce = ctr.XORKeyStream(buf, buf, got)) return ce;
  }
  return e;
}

namespace {

// The compression inside the encryption, from the AES extra field. Other
// writers of the format may choose another strength, or store data that does
// not compress; neither may pass as a deflate stream of AES-256.
Err innerMethod(const ZipEntry& e, uint16_t& inner) {
  inner = methodDeflate;
  Err refused;
  // Fields past a length that overruns the extra data are not looked at.
  forEachExtra(e.extra, [&](uint16_t id, std::string_view data) {
    if (refused || id != aesExtraID || data.size() < 7) return;
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    if (p[4] != 3) {
      refused = errorf("%s: cifrado AES de %d bits no admitido", shownText(e.name), 64 + 64 * int(p[4]));
      return;
    }
    inner = uint16_t(p[5] | (p[6] << 8));
    if (inner != methodDeflate && inner != methodStore)
      refused = errorf("%s: método de compresión %d no admitido", shownText(e.name), int(inner));
  });
  return refused;
}

// The keys from the salt at the start of the entry, checked against the
// password verifier that follows it.
Err openDecryption(ZipRawReader& raw, const ZipEntry& e, const std::string& password, KeyMaterial& km) {
  uint8_t head[aesSaltLen + aesVerifierLen];
  if (Err err = raw.readFull(head, sizeof head)) return err;
  if (Err err = deriveKeys(password, head, km)) return err;
  if (!sameBytes(km.verifier(), head + aesSaltLen, aesVerifierLen)) return ErrBadPassword;
  if (e.compressedSize < aesOverhead) return newError("entrada dañada");
  return {};
}

// The encrypted bytes between the verifier and the code, read and authenticated as they pass.
Err startDecryptReader(ZipRawReader& raw, const ZipEntry& e, const KeyMaterial& km, AesBlock& cipher, uint64_t& left,
                       decryptReader& dr) {
  if (Err err = cipher.init(km.aesKey())) return err;
  left = e.compressedSize - aesOverhead;
  dr.r = [&raw, &left](uint8_t* buf, size_t n, size_t& got) {
    got = 0;
    if (left == 0) return Err{};
    Err err = raw.read(buf, size_t(std::min<uint64_t>(n, left)), got);
    left -= got;
    if (!err && got == 0) err = wrapError("fin inesperado de los datos de la entrada", errEOF);
    return err;
  };
  dr.ctr = newCTRLE(cipher);
  return dr.mac.init(km.macKey(), 32);
}

// Output beyond the declared size is refused rather than passed on: a damaged
// or hostile entry could otherwise fill the disk.
struct DeclaredSizeSink {
  const ZipEntry& e;
  const Sink& dst;
  int64_t& count;
  Err operator()(const uint8_t* p, size_t n) const {
    if (uint64_t(n) > e.uncompressedSize - uint64_t(count))
      return errorf("la copia está dañada: la entrada trae más datos que los %d bytes que dice tener",
                    e.uncompressedSize);
    if (Err err = dst(reinterpret_cast<const char*>(p), n)) return err;
    count += int64_t(n);
    return {};
  }
};

Err copyStored(DecryptAhead& ahead, const DeclaredSizeSink& emit) {
  const uint8_t* chunk = nullptr;
  size_t got = 0;
  for (;;) {
    if (Err err = ahead.next(chunk, got)) return err;
    if (got == 0) return {};
    if (Err err = emit(chunk, got)) return err;
  }
}

Err inflateInto(DecryptAhead& ahead, EmitBehind& behind) {
  const uint8_t* chunk = nullptr;
  size_t got = 0;
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return newError("inflate: sin memoria");
  Defer endInflate{[&] { inflateEnd(&zs); }};
  std::vector<uint8_t> out;
  size_t used = 0;
  if (!behind.take(out)) return {};
  bool ended = false;
  while (!ended) {
    if (zs.avail_in == 0) {
      if (Err err = ahead.next(chunk, got)) return err;
      if (got == 0) return newError("datos comprimidos incompletos");
      zs.next_in = const_cast<uint8_t*>(chunk);
      zs.avail_in = uInt(got);
    }
    do {
      zs.next_out = out.data() + used;
      zs.avail_out = uInt(out.size() - used);
      int r = inflate(&zs, Z_NO_FLUSH);
      if (r == Z_STREAM_END) ended = true;
      else if (r != Z_OK && r != Z_BUF_ERROR)
        return errorf("datos comprimidos dañados: %s", zs.msg ? zs.msg : "inflate");
      used = out.size() - zs.avail_out;
      if (used == out.size()) {
        behind.pass(std::move(out), used);
        used = 0;
        if (!behind.take(out)) return {};  // the sink failed: finish() has its error
      }
    } while (zs.avail_out == 0 && !ended);
  }
  if (used > 0) behind.pass(std::move(out), used);
  // The code covers every encrypted byte, also those after the end of the deflate stream.
  while (got > 0)
    if (Err err = ahead.next(chunk, got)) return err;
  return {};
}

Err inflateAll(DecryptAhead& ahead, const DeclaredSizeSink& emit) {
  EmitBehind behind(emit, emit.e.uncompressedSize);
  if (Err err = inflateInto(ahead, behind)) {
    // A failure of the sink came from bytes before those inflate stopped at.
    Err sinkErr = behind.finish();
    return sinkErr ? sinkErr : err;
  }
  std::vector<uint8_t> end;
  if (behind.take(end)) behind.pass(std::move(end), 0);
  return behind.finish(false);
}

Err checkAuthentication(ZipRawReader& raw, decryptReader& dr) {
  uint8_t stored[aesMacLen];
  if (Err err = raw.readFull(stored, sizeof stored)) return err;
  uint8_t code[HmacSha1::size];
  if (Err err = dr.mac.final(code)) return err;
  if (!sameBytes(code, stored, aesMacLen))
    return newError("la copia está dañada: su contenido no coincide con su comprobación AES");
  return {};
}

}  // namespace

Err ExtractEncrypted(ZipReader& zr, const ZipEntry& e, const std::string& password, const Sink& dst, int64_t& count) {
  count = 0;
  if (e.method != methodAES) return errorf("%s no está cifrado con AES", shownText(e.name));
  uint16_t inner;
  if (Err err = innerMethod(e, inner)) return err;
  ZipRawReader raw;
  if (Err err = openRaw(zr, e, raw)) return err;
  KeyMaterial km;
  if (Err err = openDecryption(raw, e, password, km)) return err;
  AesBlock cipher;
  uint64_t left = 0;
  decryptReader dr;
  if (Err err = startDecryptReader(raw, e, km, cipher, left, dr)) return err;
  DeclaredSizeSink emit{e, dst, count};
  {
    DecryptAhead ahead(dr, left);
    Err err = inner == methodStore ? copyStored(ahead, emit) : inflateAll(ahead, emit);
    if (err) return err;
    // The HMAC and the entry's reader are this thread's again.
    ahead.finish();
  }
  return checkAuthentication(raw, dr);
}

}  // namespace arcadel
