#include <gtest/gtest.h>

#include <cstring>

#include "aeszip.h"
#include "archive_util.h"
#include "program.h"
#include "test_util.h"

using namespace arcadel;

namespace {

const std::string password = "contraseña Ñandú àéíóü";

// Where an entry's stored bytes begin in the archive file.
uint64_t dataStart(const ZipEntry& e) { return e.offset + 30 + e.name.size() + e.extra.size(); }

struct Archive {
  TempDir dir;
  std::string path = dir / "a.zip";
  std::string bytes;
  void load() { ASSERT_FALSE(readFile(path, bytes)); }
};

}  // namespace

TEST(AesZip, KeystreamBlocksAreAesOfLittleEndianCounter) {
  uint8_t salt[16];
  for (int i = 0; i < 16; i++) salt[i] = uint8_t(0xA0 + i);
  KeyMaterial km;
  ASSERT_FALSE(deriveKeys(password, salt, km));
  AesBlock aes;
  ASSERT_FALSE(aes.init(km.aesKey()));

  // 1030 blocks, processed in uneven pieces so the state must carry over.
  const size_t total = 1030 * 16;
  std::vector<uint8_t> ks(total, 0);
  ctrLE ctr = newCTRLE(aes);
  size_t pieces[] = {1, 15, 17, 4000, 3, 12000};
  size_t at = 0;
  for (size_t p : pieces) {
    ASSERT_FALSE(ctr.XORKeyStream(ks.data() + at, ks.data() + at, p));
    at += p;
  }
  ASSERT_FALSE(ctr.XORKeyStream(ks.data() + at, ks.data() + at, total - at));

  AesBlock direct;
  ASSERT_FALSE(direct.init(km.aesKey()));
  auto block = [&](std::initializer_list<uint8_t> counter) {
    uint8_t in[16] = {}, out[16];
    std::copy(counter.begin(), counter.end(), in);
    EXPECT_FALSE(direct.encrypt(in, out, 1));
    return std::string(out, out + 16);
  };
  auto got = [&](ptrdiff_t k) { return std::string(ks.begin() + (k - 1) * 16, ks.begin() + k * 16); };
  EXPECT_EQ(got(1), block({0x01}));
  EXPECT_EQ(got(2), block({0x02}));
  EXPECT_EQ(got(255), block({0xFF}));
  EXPECT_EQ(got(256), block({0x00, 0x01}));  // carry into the second byte
  EXPECT_EQ(got(257), block({0x01, 0x01}));
  EXPECT_EQ(got(1025), block({0x01, 0x04}));  // first block of the second batch
  EXPECT_EQ(got(1030), block({0x06, 0x04}));

  // The carry out of the low eight bytes of the counter, within a batch.
  ctrLE high = newCTRLE(aes);
  for (int i = 0; i < 8; i++) high.counter[i] = 0xFF;
  high.counter[0] = 0xFD;
  high.counter[8] = 0x07;
  std::vector<uint8_t> ks3(3 * 16, 0);
  ASSERT_FALSE(high.XORKeyStream(ks3.data(), ks3.data(), ks3.size()));
  auto near = [&](uint8_t low, uint8_t rest, uint8_t eighth) {
    uint8_t in[16] = {}, out[16];
    in[0] = low;
    for (int i = 1; i < 8; i++) in[i] = rest;
    in[8] = eighth;
    EXPECT_FALSE(direct.encrypt(in, out, 1));
    return std::string(out, out + 16);
  };
  EXPECT_EQ(std::string(ks3.begin(), ks3.begin() + 16), near(0xFE, 0xFF, 0x07));
  EXPECT_EQ(std::string(ks3.begin() + 16, ks3.begin() + 32), near(0xFF, 0xFF, 0x07));
  EXPECT_EQ(std::string(ks3.begin() + 32, ks3.end()), near(0x00, 0x00, 0x08));

  // Encrypting then decrypting with a fresh stream gives the text back.
  std::string text = sampleData(5000, 1);
  std::vector<uint8_t> buf(text.begin(), text.end());
  ctrLE enc = newCTRLE(aes), dec = newCTRLE(aes);
  ASSERT_FALSE(enc.XORKeyStream(buf.data(), buf.data(), buf.size()));
  EXPECT_NE(std::string(buf.begin(), buf.end()), text);
  ASSERT_FALSE(dec.XORKeyStream(buf.data(), buf.data(), buf.size()));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), text);
}

TEST(AesZip, ExtraField) { EXPECT_EQ(aesExtra(), std::string("\x01\x99\x07\x00\x02\x00\x41\x45\x03\x08\x00", 11)); }

TEST(AesZip, RoundTripWithHeaderFields) {
  Archive a;
  std::string big = sampleData(3 * 1048576 + 17, 7);  // spans several 1 MiB buffers
  std::string bigPath = a.dir / "src.bin";
  ASSERT_FALSE(writeFile(bigPath, big));
  std::string staging = a.dir / "staging";
  ASSERT_FALSE(mkdirAll(staging));
  {
    File f;
    ZipWriter zw;
    ASSERT_FALSE(startZip(a.path, f, zw));
    EntryWritten written;
    ASSERT_FALSE(AddEncrypted(zw, "GELITE.bak", bigPath, staging, password, testTime(), written));
    EXPECT_EQ(written.name, "GELITE.bak");
    EXPECT_EQ(written.raw, int64_t(big.size()));
    EXPECT_EQ(written.stored, int64_t(blockDeflate(big).size()));  // level 6, raw stream, compressed block by block
    std::string digest;
    ASSERT_FALSE(sha256Hex(big, digest));
    EXPECT_EQ(written.sha256, digest);
    ASSERT_FALSE(AddEncryptedBytes(zw, "vacío.txt", "", staging, password, testTime()));
    ASSERT_FALSE(AddEncryptedBytes(zw, "LEEME.txt", "hola\r\n", staging, password, testTime()));
    ASSERT_FALSE(zipClose(zw));
    ASSERT_FALSE(f.close());
  }
  std::vector<DirEntry> left;
  ASSERT_FALSE(listDir(staging, left));
  EXPECT_TRUE(left.empty()) << "temporary files left behind";

  ZipReader zr;
  ASSERT_FALSE(openZip(a.path, zr));
  ASSERT_EQ(zr.entries.size(), 3u);
  const std::string contents[] = {big, "", "hola\r\n"};
  const std::string names[] = {"GELITE.bak", "vacío.txt", "LEEME.txt"};
  for (size_t i = 0; i < 3; i++) {
    const ZipEntry& e = zr.entries[i];
    EXPECT_EQ(e.name, names[i]);
    EXPECT_EQ(e.versionMadeBy, 0x003F);
    EXPECT_EQ(e.versionNeeded, 0x0033);
    EXPECT_EQ(e.flags, i == 1 ? 0x0801 : 0x0001);  // UTF-8 flag only for a name beyond ASCII
    EXPECT_EQ(e.method, 99);
    EXPECT_EQ(e.crc32, 0u);
    EXPECT_EQ(e.modDate, ((2026 - 1980) << 9) | (3 << 5) | 5);
    EXPECT_EQ(e.modTime, (0 << 11) | (30 << 5) | 7);
    EXPECT_EQ(e.extra, aesExtra());
    EXPECT_EQ(e.uncompressedSize, contents[i].size());
    EXPECT_EQ(e.compressedSize, blockDeflate(contents[i]).size() + 28);
    std::string out;
    int64_t count = -1;
    ASSERT_FALSE(readEntry(zr, e, password, out, count)) << e.name;
    EXPECT_EQ(count, int64_t(contents[i].size()));
    EXPECT_TRUE(out == contents[i]) << e.name;
  }
  EXPECT_EQ(zr.entries[1].compressedSize, 2u + 28u);  // an empty deflate stream is 2 bytes
  // The local headers, written before the sizes were known, carry them too.
  a.load();
  for (const ZipEntry& e : zr.entries) {
    std::string sizes;
    for (uint64_t v : {e.compressedSize, e.uncompressedSize})
      for (int i = 0; i < 4; i++) sizes += char((v >> (8 * i)) & 0xFF);
    EXPECT_EQ(a.bytes.substr(e.offset + 18, 8), sizes) << e.name;
  }
}

TEST(AesZip, EachEntryHasItsOwnSaltAndKeys) {
  Archive a;
  ASSERT_FALSE(writeArchive(a.path, {{"x", "misma cosa"}, {"y", "misma cosa"}}, password, a.dir.path));
  a.load();
  ZipReader zr;
  ASSERT_FALSE(openZip(a.path, zr));
  const ZipEntry &x = zr.entries[0], &y = zr.entries[1];
  ASSERT_EQ(x.compressedSize, y.compressedSize);
  std::string dx = a.bytes.substr(dataStart(x), x.compressedSize), dy = a.bytes.substr(dataStart(y), y.compressedSize);
  EXPECT_NE(dx.substr(0, 16), dy.substr(0, 16));
  EXPECT_NE(dx.substr(18, dx.size() - 28), dy.substr(18, dy.size() - 28));
}

TEST(AesZip, WrongPasswordStopsBeforeAnyOutput) {
  Archive a;
  ASSERT_FALSE(writeArchive(a.path, {{"GELITE.bak", sampleData(100000, 3)}}, password, a.dir.path));
  a.load();
  ZipReader zr;
  ASSERT_FALSE(openZip(a.path, zr));
  const ZipEntry& e = zr.entries[0];
  const auto* salt = reinterpret_cast<const uint8_t*>(a.bytes.data() + dataStart(e));
  KeyMaterial right;
  ASSERT_FALSE(deriveKeys(password, salt, right));
  int tried = 0;
  for (std::string wrong : {"contrasena Nandu aeiou", "contraseña Ñandú àéíóü ", "x", "CONTRASEÑA"}) {
    KeyMaterial km;
    ASSERT_FALSE(deriveKeys(wrong, salt, km));
    if (std::memcmp(km.verifier(), right.verifier(), 2) == 0) continue;  // one in 65,536 passes the verifier
    tried++;
    bool called = false;
    int64_t count = -1;
    Err err = ExtractEncrypted(
        zr, e, wrong,
        [&](const char*, size_t) {
          called = true;
          return Err{};
        },
        count);
    EXPECT_EQ(err.info, ErrBadPassword.info) << err.text();  // the shared value itself
    EXPECT_EQ(err.text(), "contraseña incorrecta");
    EXPECT_FALSE(called);
    EXPECT_EQ(count, 0);
  }
  EXPECT_GE(tried, 3);
}

TEST(AesZip, ChangingAnyByteOfAnEntryNeverSucceeds) {
  Archive a;
  ASSERT_FALSE(writeArchive(a.path,
                            {{"LEEME.txt", "Arcadel 0.3.1\r\nFecha: 05/03/2026 00:30\r\nGELITE.bak  1 bytes\r\n"}},
                            password, a.dir.path));
  a.load();
  uint64_t start, len;
  {
    ZipReader zr;
    ASSERT_FALSE(openZip(a.path, zr));
    start = dataStart(zr.entries[0]);
    len = zr.entries[0].compressedSize;
  }
  std::string damaged = a.dir / "d.zip";
  for (uint64_t i = 0; i < len; i++) {  // salt, verifier, ciphertext, authentication code
    for (uint8_t mask : {0x01, 0xFF}) {
      std::string b = a.bytes;
      b[start + i] = char(b[start + i] ^ mask);
      ASSERT_FALSE(writeFile(damaged, b));
      ZipReader zr;
      ASSERT_FALSE(openZip(damaged, zr));
      std::string out;
      int64_t count;
      Err err = readEntry(zr, zr.entries[0], password, out, count);
      EXPECT_TRUE(err) << "byte " << i << " mask " << int(mask);
    }
  }
}

TEST(AesZip, MalformedEntriesAreRefused) {
  TempDir t;
  // The first 18 bytes of a valid entry: salt and verifier for the password.
  uint8_t salt[16] = {1, 2, 3};
  KeyMaterial km;
  ASSERT_FALSE(deriveKeys(password, salt, km));
  std::string head(reinterpret_cast<char*>(salt), 16);
  head.append(reinterpret_cast<const char*>(km.verifier()), 2);
  std::string aes128 = aesExtra();
  aes128[8] = 1;
  std::string storeInside = aesExtra();
  storeInside[9] = 0x0C;  // bzip2 inside: not something this reader decodes

  struct Case {
    const char* what;
    uint16_t method;
    std::string extra, data;
    std::string want;  // error text
  } cases[] = {
      {"deflate without encryption", 8, "", rawDeflate("hola"), "e no está cifrado con AES"},
      {"fewer than 18 bytes", 99, aesExtra(), head.substr(0, 10), ""},
      {"18 to 27 bytes", 99, aesExtra(), head + "abcd", "entrada dañada"},
      {"AES-128", 99, aes128, head + std::string(20, 'x'), "e: cifrado AES de 128 bits no admitido"},
      {"unknown inner method", 99, storeInside, head + std::string(20, 'x'), "e: método de compresión 12 no admitido"},
  };
  for (const Case& c : cases) {
    std::string path = t / "m.zip";
    {
      File f;
      ZipWriter zw;
      ASSERT_FALSE(startZip(path, f, zw));
      ZipEntry h;
      h.name = "e";
      h.method = c.method;
      h.extra = c.extra;
      h.compressedSize = c.data.size();
      h.uncompressedSize = 4;
      ASSERT_FALSE(zipCreateRaw(zw, h));
      ASSERT_FALSE(zipWrite(zw, c.data.data(), c.data.size()));
      ASSERT_FALSE(zipClose(zw));
    }
    ZipReader zr;
    ASSERT_FALSE(openZip(path, zr)) << c.what;
    std::string out;
    int64_t count = -1;
    Err err = readEntry(zr, zr.entries[0], password, out, count);
    ASSERT_TRUE(err) << c.what;
    if (c.want.empty()) EXPECT_TRUE(isError(err, errEOF)) << c.what << ": " << err.text();
    else EXPECT_EQ(err.text(), c.want) << c.what;
    EXPECT_EQ(count, 0) << c.what;
  }
}

TEST(AesZip, BytesAfterTheDeflateStreamAreAuthenticatedToo) {
  Archive a;
  std::string comp = rawDeflate("abc") + "12345";
  ASSERT_FALSE(writeDeflated(a.path, "t", comp, 3, password));
  a.load();
  ZipReader zr;
  ASSERT_FALSE(openZip(a.path, zr));
  std::string out;
  int64_t count;
  ASSERT_FALSE(readEntry(zr, zr.entries[0], password, out, count));
  EXPECT_EQ(out, "abc");
  uint64_t lastTrailing = dataStart(zr.entries[0]) + 18 + comp.size() - 1;
  zr = ZipReader();
  std::string b = a.bytes;
  b[lastTrailing] ^= 0x20;
  ASSERT_FALSE(writeFile(a.path, b));
  ASSERT_FALSE(openZip(a.path, zr));
  Err err = readEntry(zr, zr.entries[0], password, out, count);
  EXPECT_EQ(err.text(), "la copia está dañada: su contenido no coincide con su comprobación AES");
  EXPECT_EQ(count, 3);
}

TEST(AesZip, OutputBeyondTheDeclaredSizeIsRefused) {
  Archive a;
  ASSERT_FALSE(writeDeflated(a.path, "t", rawDeflate("abcdef"), 2, password));
  ZipReader zr;
  ASSERT_FALSE(openZip(a.path, zr));
  std::string out;
  int64_t count;
  Err err = readEntry(zr, zr.entries[0], password, out, count);
  EXPECT_EQ(err.text(), "la copia está dañada: la entrada trae más datos que los 2 bytes que dice tener");
  EXPECT_EQ(out, "");
}

TEST(AesZip, WriteEncryptedRefusals) {
  TempDir t;
  File f;
  ZipWriter zw;
  ASSERT_FALSE(startZip(t / "w.zip", f, zw));
  Err err = writeEncrypted(zw, "a", stringReader("xx"), 2, 2, "", testTime());
  EXPECT_EQ(err.text(), "falta la contraseña de las copias");
  EXPECT_EQ(zw.offset, 0u);
  EXPECT_TRUE(zw.entries.empty());

  struct Case {
    std::string input;
    int64_t announced;
    std::string want;
    uint64_t encrypted;  // bytes that reached the archive after salt and verifier
  } cases[] = {
      {"12345", 10, "tamaño comprimido inesperado: 5 de 10", 5},
      {std::string(15, 'x'), 10, "tamaño comprimido inesperado: 15 de 10", 0},
  };
  for (const Case& c : cases) {
    File g;
    ZipWriter w;
    ASSERT_FALSE(startZip(t / "s.zip", g, w));
    err = writeEncrypted(w, "a", stringReader(c.input), c.announced, 1, password, testTime());
    EXPECT_EQ(err.text(), c.want);
    // No authentication code was written, and the archive cannot be finished.
    EXPECT_EQ(w.offset, 30 + 1 + 11 + 18 + c.encrypted);
    EXPECT_TRUE(zipClose(w));
  }
}

// What fails before the entry starts leaves nothing in the archive, and only a
// fault of the source itself says so (the caller skips such a file).
TEST(AesZip, AddEncryptedErrorsBeforeTheEntryLeaveNothing) {
  TempDir t;
  std::string staging = t / "staging";
  ASSERT_FALSE(mkdirAll(staging));
  File f;
  ZipWriter zw;
  ASSERT_FALSE(startZip(t / "w.zip", f, zw));
  EntryWritten written;
  written.raw = written.stored = -1;
  bool sourceFault = false;
  std::string missing = t / "no-existe.bak";
  Err err = addEncryptedFile(zw, "x.bak", missing, staging, password, testTime(), written, sourceFault);
  ASSERT_TRUE(err);
  EXPECT_TRUE(sourceFault);
  EXPECT_TRUE(isNotExist(err));
  EXPECT_NE(err.text().find(missing), std::string::npos) << err.text();
  EXPECT_EQ(written.raw, 0);
  EXPECT_EQ(written.stored, 0);

  // A source that opens but cannot be read (a folder: read fails on Linux, open on Windows).
  ASSERT_FALSE(mkdirAll(t / "carpeta.bak"));
  err = addEncryptedFile(zw, "x.bak", t / "carpeta.bak", staging, password, testTime(), written, sourceFault);
  EXPECT_TRUE(err && sourceFault) << err.text();

  ASSERT_FALSE(writeFile(t / "src", "datos"));
  err = addEncryptedFile(zw, "x.bak", t / "src", staging, "", testTime(), written, sourceFault);
  EXPECT_EQ(err.text(), "falta la contraseña de las copias");
  EXPECT_FALSE(sourceFault);
  err = AddEncryptedBytes(zw, "LEEME.txt", "hola", staging, "", testTime());
  EXPECT_EQ(err.text(), "falta la contraseña de las copias");
  EXPECT_EQ(zw.offset, 0u);
  EXPECT_TRUE(zw.entries.empty());

  // No temporary file is made: the folder for them is not even looked at.
  ASSERT_FALSE(addEncryptedFile(zw, "x.bak", t / "src", t / "nada", password, testTime(), written, sourceFault));
  ASSERT_FALSE(AddEncryptedBytes(zw, "LEEME.txt", "hola", t / "nada", password, testTime()));
  ASSERT_FALSE(zipClose(zw));
  ASSERT_FALSE(f.close());
  std::vector<DirEntry> left;
  ASSERT_FALSE(listDir(staging, left));
  EXPECT_TRUE(left.empty());
  ZipReader zr;
  ASSERT_FALSE(openZip(t / "w.zip", zr));
  ASSERT_EQ(zr.entries.size(), 2u);
  std::string out;
  int64_t count;
  ASSERT_FALSE(readEntry(zr, zr.entries[0], password, out, count));
  EXPECT_EQ(out, "datos");
}

// A large entry is inflated on one thread and handed to its sink on another:
// every failure still ends the read with its own error, and the sink is not
// called after it failed.
TEST(AesZip, FailuresOfALargeEntryEndItsRead) {
  const std::string plain = sampleData(5 * 1048576 + 3, 11);
  const std::string comp = rawDeflate(plain);
  std::string cut = rawDeflate(plain.substr(0, 3 * 1048576));
  cut.resize(cut.size() - 4);  // no end of stream
  struct Case {
    const char* what;
    std::string comp;
    uint64_t declared;
    int failAtCall;    // the sink's call that fails, 0 for none
    std::string want;  // start of the error text
  } cases[] = {
      {"the sink fails", comp, plain.size(), 2, "disco lleno"},
      {"more than declared", comp, 2 * 1048576, 0,
       "la copia está dañada: la entrada trae más datos que los 2097152 bytes"},
      {"stream cut short", cut, plain.size(), 0, "datos comprimidos incompletos"},
  };
  for (const Case& c : cases) {
    Archive a;
    ASSERT_FALSE(writeDeflated(a.path, "t", c.comp, int64_t(c.declared), password)) << c.what;
    ZipReader zr;
    ASSERT_FALSE(openZip(a.path, zr)) << c.what;
    int calls = 0, callsAfterFailure = 0;
    int64_t count = 0;
    Sink sink = [&](const char*, size_t) {
      if (c.failAtCall && calls >= c.failAtCall) callsAfterFailure++;
      if (++calls == c.failAtCall) return newError("disco lleno");
      return Err{};
    };
    Err err = ExtractEncrypted(zr, zr.entries[0], password, sink, count);
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.text().substr(0, c.want.size()), c.want) << c.what << ": " << err.text();
    EXPECT_EQ(callsAfterFailure, 0) << c.what;
    EXPECT_LE(uint64_t(count), c.declared) << c.what;
  }
}

// Reading buffers are sized to the entry and handed on when full: every size
// around their edges comes back whole.
TEST(AesZip, EntriesOfEverySizeComeBackWhole) {
  Archive a;
  std::vector<std::string> contents;
  for (size_t n : {size_t(0), size_t(1), size_t(65535), size_t(65536), size_t(65537), size_t(300000), size_t(1048576),
                   size_t(1048577), size_t(2 * 1048576 + 5)})
    contents.push_back(sampleData(n, uint32_t(n)));
  std::vector<TestEntry> entries;
  for (size_t i = 0; i < contents.size(); i++) entries.push_back({"e" + std::to_string(i), contents[i]});
  ASSERT_FALSE(writeArchive(a.path, entries, password, a.dir.path));
  ZipReader zr;
  ASSERT_FALSE(openZip(a.path, zr));
  ASSERT_EQ(zr.entries.size(), contents.size());
  for (size_t i = 0; i < contents.size(); i++) {
    std::string out;
    int64_t count = -1;
    ASSERT_FALSE(readEntry(zr, zr.entries[i], password, out, count)) << contents[i].size();
    EXPECT_EQ(count, int64_t(contents[i].size()));
    EXPECT_TRUE(out == contents[i]) << contents[i].size();
  }
}
