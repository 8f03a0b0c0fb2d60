// Archives for and from other tools. They do nothing by themselves: the Python
// tests in tests/archive run them with folders named in the environment and
// check the results with 7-Zip.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "archive_check.h"
#include "archive_util.h"
#include "folders.h"
#include "osenv.h"
#include "test_util.h"
#include "text.h"

using namespace arcadel;

namespace {

// The same texts are in tests/archive/test_interop.py. 7-Zip makes archives
// only with passwords in ASCII; other tools take UTF-8.
const std::string interopPassword = "contraseña Ñandú àéíóü";
const std::string asciiPassword = "Clave-de-prueba-2026";

Err addStoredZeros(ZipWriter& zw, const std::string& name, uint64_t size) {
  static const std::vector<uint8_t> zeros(1 << 20, 0);
  uLong crc = crc32(0, nullptr, 0);
  for (uint64_t left = size; left > 0;) {
    size_t n = size_t(std::min<uint64_t>(left, zeros.size()));
    crc = crc32(crc, zeros.data(), uInt(n));
    left -= n;
  }
  ZipEntry h;
  h.name = name;
  h.versionMadeBy = 0x003F;
  h.versionNeeded = 20;
  h.crc32 = uint32_t(crc);
  h.compressedSize = h.uncompressedSize = size;
  if (Err e = zipCreateRaw(zw, h)) return e;
  for (uint64_t left = size; left > 0;) {
    size_t n = size_t(std::min<uint64_t>(left, zeros.size()));
    if (Err e = zipWrite(zw, zeros.data(), n)) return e;
    left -= n;
  }
  return {};
}

}  // namespace

// Writes <dir>/src (the files) and <dir>/arcadel.zip (the same files as entries,
// the folder "Rx" under carpetas/Rx).
TEST(ArchiveInterop, WriteForOtherTools) {
  std::string dir = getEnv("ARCADEL_INTEROP_OUT");
  if (dir.empty()) GTEST_SKIP() << "run by tests/archive";
  std::string src = joinPath(dir, "src"), rx = joinPath(src, "Rx"), staging = joinPath(dir, "staging");
  ASSERT_FALSE(mkdirAll(joinPath(rx, "2024")));
  ASSERT_FALSE(mkdirAll(staging));
  ASSERT_FALSE(writeFile(joinPath(src, "GELITE.bak"), sampleData(2621440 + 3, 11)));
  ASSERT_FALSE(writeFile(joinPath(rx, "radiografía niño.jpg"), sampleData(150000, 12)));
  ASSERT_FALSE(writeFile(joinPath(rx, "2024/vacío.txt"), ""));
  std::string noise(70000, '\0');
  ASSERT_FALSE(randomBytes(noise.data(), noise.size()));
  ASSERT_FALSE(writeFile(joinPath(rx, "2024/ruido.bin"), noise));
  // Around the edges of the blocks that are compressed apart.
  ASSERT_FALSE(mkdirAll(joinPath(rx, "bordes")));
  const size_t B = deflateBlockSize;
  ASSERT_FALSE(writeFile(joinPath(rx, "bordes/menos1.bin"), sampleData(B - 1, 13)));
  ASSERT_FALSE(writeFile(joinPath(rx, "bordes/justo.bin"), sampleData(B, 14)));
  ASSERT_FALSE(writeFile(joinPath(rx, "bordes/mas1.bin"), sampleData(B + 1, 15)));
  ASSERT_FALSE(writeFile(joinPath(rx, "bordes/ceros.bin"), std::string(2 * B + 3, '\0')));
  // A block that does not compress, stored between compressed ones in the same stream.
  std::string storedNoise(B + 7, '\0');
  ASSERT_FALSE(randomBytes(storedNoise.data(), storedNoise.size()));
  ASSERT_FALSE(writeFile(joinPath(rx, "bordes/mezcla.bin"), sampleData(B, 16) + storedNoise + sampleData(B / 2, 17)));
  Status st;
  st.Databases = {{"GELITE", 2621443, 0}};
  std::string leeme = manifest(st, testTime());
  ASSERT_FALSE(writeFile(joinPath(src, "LEEME.txt"), leeme));

  std::string path = joinPath(dir, "arcadel.zip");
  std::vector<EntryWritten> folderEntries;
  {
    File f;
    ASSERT_FALSE(createFile(path, f));
    ZipWriter zw;
    ASSERT_FALSE(zipCreate(f, zw));
    EntryWritten written;
    ASSERT_FALSE(
        AddEncrypted(zw, "GELITE.bak", joinPath(src, "GELITE.bak"), staging, interopPassword, testTime(), written));
    std::vector<FolderStat> stats;
    ASSERT_FALSE(addFolders(zw, {rx}, {}, staging, interopPassword, testTime(), stats, folderEntries));
    ASSERT_EQ(folderEntries.size(), 8u);
    ASSERT_FALSE(AddEncryptedBytes(zw, "LEEME.txt", leeme, staging, interopPassword, testTime()));
    ASSERT_FALSE(zipClose(zw));
    ASSERT_FALSE(f.close());
  }
  ASSERT_FALSE(verifyZip(path, interopPassword, {"GELITE"}, entryNames(folderEntries)));
  ASSERT_FALSE(removeDir(staging));

  // <dir>/zip64-local.zip: entries whose sizes were written after their data,
  // the first with ZIP64 sizes in its local header though they fit in 32 bits
  // (as for a source of 2 to 4 GiB), so its central record has none.
  const std::string texts[] = {"hola, ZIP64 en la cabecera local\n", "adiós\n"};
  File f;
  ASSERT_FALSE(createFile(joinPath(dir, "zip64-local.zip"), f));
  ZipWriter zw;
  ASSERT_FALSE(zipCreate(f, zw));
  for (int i = 0; i < 2; i++) {
    ZipEntry h;
    h.name = i == 0 ? "local64.txt" : "después.txt";
    h.versionMadeBy = 0x003F;
    h.versionNeeded = 20;
    h.flags = i == 0 ? 0 : 0x0800;
    h.crc32 = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(texts[i].data()), uInt(texts[i].size())));
    ASSERT_FALSE(zipCreateRawUnsized(zw, h, i == 0));
    ASSERT_FALSE(zipWrite(zw, texts[i].data(), texts[i].size()));
    ASSERT_FALSE(zipSetSizes(zw, texts[i].size(), texts[i].size()));
  }
  ASSERT_FALSE(zipClose(zw));
  ASSERT_FALSE(f.close());
}

// Reads every file entry of <ARCADEL_INTEROP_ZIP> and compares it with the file
// of the same name under <ARCADEL_INTEROP_EXPECT>; ARCADEL_INTEROP_ASCII=1
// picks the ASCII password.
TEST(ArchiveInterop, ReadFromOtherTools) {
  std::string zip = getEnv("ARCADEL_INTEROP_ZIP"), expect = getEnv("ARCADEL_INTEROP_EXPECT");
  if (zip.empty()) GTEST_SKIP() << "run by tests/archive";
  const std::string& password = getEnv("ARCADEL_INTEROP_ASCII") == "1" ? asciiPassword : interopPassword;
  ZipReader zr;
  ASSERT_FALSE(openZip(zip, zr));
  int files = 0;
  for (const ZipEntry& e : zr.entries) {
    if (endsWith(e.name, "/")) continue;  // a folder
    std::string want, got;
    ASSERT_FALSE(readFile(joinPath(expect, e.name), want)) << e.name;
    int64_t count = -1;
    Err err = readEntry(zr, e, password, got, count);
    if (e.method != 99 && want.empty()) {
      // 7-Zip leaves empty files unencrypted; this reader takes only encrypted entries.
      EXPECT_EQ(err.text(), e.name + " no está cifrado con AES");
      files++;
      continue;
    }
    ASSERT_FALSE(err) << e.name << ": " << err.text();
    EXPECT_EQ(count, int64_t(want.size())) << e.name;
    EXPECT_TRUE(got == want) << e.name;
    files++;
  }
  EXPECT_GE(files, 4);
  std::cout << "entries read: " << files << "\n";
}

// <ARCADEL_BIG_OUT>/big.zip: an encrypted entry of more than 4 GiB (from a
// sparse file), a stored entry of more than 4 GiB and a small entry after
// them, so sizes, offsets and the directory all need ZIP64; and many.zip with
// 65,536 entries.
TEST(ArchiveInterop, Zip64) {
  std::string dir = getEnv("ARCADEL_BIG_OUT");
  if (dir.empty()) GTEST_SKIP() << "run by tests/archive";
  const uint64_t fourGiB = uint64_t(1) << 32;
  const uint64_t bigSize = fourGiB + (1 << 20);
  std::string big = joinPath(dir, "big.bak");
  {
    File f;
    ASSERT_FALSE(createFile(big, f));
    ASSERT_FALSE(f.write("inicio"));
    ASSERT_FALSE(f.seek(int64_t(bigSize - 3)));
    ASSERT_FALSE(f.write("fin"));
  }
  std::string path = joinPath(dir, "big.zip");
  {
    File f;
    ASSERT_FALSE(createFile(path, f));
    ZipWriter zw;
    ASSERT_FALSE(zipCreate(f, zw));
    EntryWritten written;
    ASSERT_FALSE(AddEncrypted(zw, "GELITE.bak", big, dir, interopPassword, testTime(), written));
    EXPECT_EQ(written.raw, int64_t(bigSize));
    ASSERT_FALSE(addStoredZeros(zw, "relleno.bin", fourGiB + 1));
    ASSERT_FALSE(AddEncryptedBytes(zw, "LEEME.txt", "hola", dir, interopPassword, testTime()));
    ASSERT_FALSE(zipClose(zw));
    ASSERT_FALSE(f.close());
  }
  ASSERT_FALSE(removeFile(big));
  ZipReader zr;
  ASSERT_FALSE(openZip(path, zr));
  ASSERT_EQ(zr.entries.size(), 3u);
  EXPECT_EQ(zr.entries[0].uncompressedSize, bigSize);
  EXPECT_EQ(zr.entries[0].extra, aesExtra());  // the ZIP64 field comes apart from it
  EXPECT_EQ(zr.entries[1].compressedSize, fourGiB + 1);
  EXPECT_GT(zr.entries[2].offset, fourGiB);
  // The big entry decodes to its source: "inicio", zeros, "fin".
  std::vector<char> zeros(1 << 20, 0);
  uint64_t pos = 0;
  bool same = true;
  int64_t count = 0;
  Err err = ExtractEncrypted(
      zr, zr.entries[0], interopPassword,
      [&](const char* p, size_t n) {
        for (size_t i = 0; i < n;) {
          char want = 0;
          if (pos + i < 6) want = "inicio"[pos + i];
          else if (pos + i >= bigSize - 3) want = "fin"[pos + i - (bigSize - 3)];
          else {
            size_t run = size_t(std::min<uint64_t>({n - i, bigSize - 3 - (pos + i), zeros.size()}));
            same = same && std::memcmp(p + i, zeros.data(), run) == 0;
            i += run;
            continue;
          }
          same = same && p[i] == want;
          i++;
        }
        pos += n;
        return Err{};
      },
      count);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(uint64_t(count), bigSize);
  EXPECT_TRUE(same);
  std::string small;
  ASSERT_FALSE(readEntry(zr, zr.entries[2], interopPassword, small, count));
  EXPECT_EQ(small, "hola");

  std::string many = joinPath(dir, "many.zip");
  File f;
  ASSERT_FALSE(createFile(many, f));
  ZipWriter zw;
  ASSERT_FALSE(zipCreate(f, zw));
  for (int i = 0; i < 65536; i++) ASSERT_FALSE(addStoredZeros(zw, format("d%d/%d.txt", i / 1000, i), i % 3));
  ASSERT_FALSE(zipClose(zw));
}
