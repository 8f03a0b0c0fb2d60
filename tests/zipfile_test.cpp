#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

#include "archive_util.h"
#include "test_util.h"
#include "zipfile.h"

using namespace arcadel;

namespace {

// Appends the low n bytes of v, lowest first, as ZIP stores its numbers: 0x04034b50 in 4 bytes
// becomes 50 4B 03 04, "PK" 3 4. Higher bytes are dropped silently.
void put(std::string& b, uint64_t v, int n) {
  for (int i = 0; i < n; i++) b += char((v >> (8 * i)) & 0xFF);
}

// Reads the stored bytes as they are, with no decompression and no CRC check, so the result equals
// the content only for stored entries. The buffer is sized after openRaw has accepted the entry,
// not before.
Err readAll(ZipReader& zr, const ZipEntry& e, std::string& out) {
  ZipRawReader r;
  if (Err err = openRaw(zr, e, r)) return err;
  out.assign(e.compressedSize, '\0');
  return r.readFull(out.data(), out.size());
}

// A one-entry archive ("a", stored "hello") with every field open to lies.
struct Hostile {
  // These three go into the central directory only; the local header keeps the true sizes.
  int64_t cSize = 5, uSize = 5, offset = 0;
  int64_t nameLen = -1, extraLen = -1;  // -1: the true length
  std::string extra;
  uint32_t cenSig = 0x02014b50, locSig = 0x04034b50;
  // A negative size or offset, here and below, means that build() works out the true one. Zero is
  // therefore usable as a lie, but -1 is not.
  int64_t thisDisk = 0, count = 1, cdSize = -1, cdOffset = -1;
  bool zip64End = false;
  int64_t count64 = 1, cdSize64 = -1, cdOffset64 = -1, end64At = -1;
  uint32_t end64Sig = 0x06064b50;

  // With the defaults the local header takes 30 bytes, the name 1 and the data 5, so the directory
  // starts at 36. Its one record is 46 + 1 bytes and ends at 83, and the 22-byte end record brings
  // the file to 105.
  std::string build() const {
    std::string b;
    put(b, locSig, 4);
    put(b, 20, 2), put(b, 0, 2), put(b, 0, 2), put(b, 0, 4);
    put(b, 0x3610a686, 4);  // CRC-32 of "hello"
    put(b, 5, 4), put(b, 5, 4), put(b, 1, 2), put(b, 0, 2);
    b += "a";
    b += "hello";
    uint64_t cd = b.size();
    put(b, cenSig, 4);
    put(b, 20, 2), put(b, 20, 2), put(b, 0, 2), put(b, 0, 2), put(b, 0, 4);
    put(b, 0x3610a686, 4);
    put(b, uint64_t(cSize), 4), put(b, uint64_t(uSize), 4);
    put(b, nameLen < 0 ? 1 : nameLen, 2), put(b, extraLen < 0 ? extra.size() : uint64_t(extraLen), 2);
    put(b, 0, 2), put(b, 0, 2), put(b, 0, 2), put(b, 0, 4);
    put(b, uint64_t(offset), 4);
    b += "a";
    b += extra;
    // Measured before the ZIP64 records are added, since they follow the directory and are not
    // part of its size.
    uint64_t realCdSize = b.size() - cd;
    if (zip64End) {
      uint64_t at = b.size();
      // The record's own size field leaves out the signature and itself: 56 - 12 = 44.
      put(b, end64Sig, 4), put(b, 44, 8), put(b, 45, 2), put(b, 45, 2), put(b, 0, 4), put(b, 0, 4);
      put(b, uint64_t(count64), 8), put(b, uint64_t(count64), 8);
      put(b, cdSize64 < 0 ? realCdSize : uint64_t(cdSize64), 8);
      put(b, cdOffset64 < 0 ? cd : uint64_t(cdOffset64), 8);
      // The locator, 20 bytes placed right before the ordinary end record, tells where the ZIP64
      // end record starts.
      put(b, 0x07064b50, 4), put(b, 0, 4), put(b, end64At < 0 ? at : uint64_t(end64At), 8), put(b, 1, 4);
    }
    put(b, 0x06054b50, 4);
    put(b, uint64_t(thisDisk), 2), put(b, 0, 2);
    put(b, uint64_t(count), 2), put(b, uint64_t(count), 2);
    put(b, cdSize < 0 ? realCdSize : uint64_t(cdSize), 4);
    put(b, cdOffset < 0 ? cd : uint64_t(cdOffset), 4);
    put(b, 0, 2);
    return b;
  }
};

// Builds an extra field with id 1 and 8-byte values. The values stand in the fixed order
// uncompressed size, compressed size, offset, and only those whose 32-bit field is all ones are
// present. declaredLen falsifies the length without changing the values written.
std::string zip64Field(std::initializer_list<uint64_t> values, int64_t declaredLen = -1) {
  std::string f;
  put(f, 1, 2);
  put(f, declaredLen < 0 ? 8 * values.size() : uint64_t(declaredLen), 2);
  for (uint64_t v : values) put(f, v, 8);
  return f;
}

}  // namespace

// The date packs years since 1980, month and day; the time packs hour, minute and seconds in units
// of two, so 14 becomes 7 and 59 becomes 29, losing the odd second. A date before 1980 is raised
// to 1 January 1980 at 00:00.
TEST(ZipFile, DosDateTime) {
  struct Case {
    int y, mo, d, h, mi, s;
    uint16_t date, time;
  } cases[] = {
      {2026, 3, 5, 0, 30, 14, ((2026 - 1980) << 9) | (3 << 5) | 5, (30 << 5) | 7},
      {2024, 12, 31, 23, 59, 59, ((2024 - 1980) << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},
      {1979, 6, 1, 12, 0, 0, (1 << 5) | 1, 0},  // before the MS-DOS epoch
  };
  for (const Case& c : cases) {
    LocalTime t;
    ASSERT_TRUE(makeLocalTime(c.y, c.mo, c.d, c.h, c.mi, c.s, t));
    uint16_t date, time;
    dosDateTime(t, date, time);
    EXPECT_EQ(date, c.date) << c.y;
    EXPECT_EQ(time, c.time) << c.y;
  }
}

TEST(ZipFile, RawEntriesKeepEveryField) {
  TempDir t;
  std::string path = t / "r.zip";
  std::vector<ZipEntry> in(2);
  in[0].name = "dir/año.txt";
  in[0].versionMadeBy = 0x031E;
  in[0].versionNeeded = 20;
  in[0].flags = 0x0800;
  in[0].modTime = 0x1234;
  in[0].modDate = 0x5678;
  // The length is given because the zero byte inside would otherwise end the string early.
  in[0].extra = std::string("\x55\x54\x05\x00\x01\x02\x03\x04\x05", 9);
  in[0].comment = "nota";
  in[0].internalAttrs = 1;
  in[0].externalAttrs = 0x81A40000;
  in[1].name = "b";
  const std::string data[] = {"contenido", ""};
  // CRC and sizes must be set before zipCreateRaw, as a raw entry is announced with them and its
  // data follows unchanged. The second entry covers the empty case.
  for (int i = 0; i < 2; i++) {
    in[i].crc32 = uint32_t(crc32(0, (const Bytef*)data[i].data(), uInt(data[i].size())));
    in[i].compressedSize = in[i].uncompressedSize = data[i].size();
  }
  {
    File f;
    ZipWriter zw;
    ASSERT_FALSE(startZip(path, f, zw));
    for (int i = 0; i < 2; i++) {
      ASSERT_FALSE(zipCreateRaw(zw, in[i]));
      ASSERT_FALSE(zipWrite(zw, data[i].data(), data[i].size()));
    }
    ASSERT_FALSE(zipClose(zw));
  }
  ZipReader zr;
  ASSERT_FALSE(openZip(path, zr));
  ASSERT_EQ(zr.entries.size(), 2u);
  for (int i = 0; i < 2; i++) {
    const ZipEntry &a = in[i], &b = zr.entries[i];
    EXPECT_EQ(b.name, a.name);
    EXPECT_EQ(b.versionMadeBy, a.versionMadeBy);
    EXPECT_EQ(b.versionNeeded, a.versionNeeded);
    EXPECT_EQ(b.flags, a.flags);
    EXPECT_EQ(b.method, a.method);
    EXPECT_EQ(b.modTime, a.modTime);
    EXPECT_EQ(b.modDate, a.modDate);
    EXPECT_EQ(b.crc32, a.crc32);
    EXPECT_EQ(b.compressedSize, a.compressedSize);
    EXPECT_EQ(b.uncompressedSize, a.uncompressedSize);
    EXPECT_EQ(b.extra, a.extra);
    EXPECT_EQ(b.comment, a.comment);
    EXPECT_EQ(b.internalAttrs, a.internalAttrs);
    EXPECT_EQ(b.externalAttrs, a.externalAttrs);
    std::string got;
    ASSERT_FALSE(readAll(zr, b, got));
    EXPECT_EQ(got, data[i]);
  }
  // The second entry starts right after the first: 30 bytes of header, the name, 9 of extra and 9
  // of data ("contenido"). The entry comment adds nothing here, as it is kept only in the central
  // directory.
  EXPECT_EQ(zr.entries[1].offset, 30 + in[0].name.size() + 9 + 9);
}

TEST(ZipFile, WriterHoldsEachEntryToItsAnnouncedSize) {
  TempDir t;
  File f;
  ASSERT_FALSE(createFile(t / "w.zip", f));
  ZipEntry h;
  h.name = "a";
  h.compressedSize = 4;
  ZipWriter more;
  ASSERT_FALSE(zipCreate(f, more));
  ASSERT_FALSE(zipCreateRaw(more, h));
  EXPECT_TRUE(zipWrite(more, "12345", 5));
  EXPECT_TRUE(zipClose(more));  // the first failure stays

  // Too little data can't be noticed while writing, so the shortfall of one byte shows when the
  // next entry begins, and closing fails as well.
  ZipWriter fewer;
  ASSERT_FALSE(zipCreate(f, fewer));
  ASSERT_FALSE(zipCreateRaw(fewer, h));
  ASSERT_FALSE(zipWrite(fewer, "123", 3));
  EXPECT_TRUE(zipCreateRaw(fewer, h));
  EXPECT_TRUE(zipClose(fewer));
}

// An entry whose sizes come after its data: the local header is rewritten in
// place (with its ZIP64 field when asked for), the central directory has the
// same sizes, and the entries around it are untouched.
TEST(ZipFile, SizesSetAfterTheData) {
  TempDir t;
  for (bool zip64 : {false, true}) {
    std::string path = t / "later.zip";
    {
      File f;
      ZipWriter zw;
      ASSERT_FALSE(startZip(path, f, zw));
      ZipEntry h;
      h.name = "primero";
      h.compressedSize = h.uncompressedSize = 3;
      ASSERT_FALSE(zipCreateRaw(zw, h));
      ASSERT_FALSE(zipWrite(zw, "uno", 3));
      h.name = "datos";
      h.method = 8;
      h.versionNeeded = 0x33;
      h.extra = std::string("\x01\x99\x07\x00\x02\x00\x41\x45\x03\x08\x00", 11);
      ASSERT_FALSE(zipCreateRawUnsized(zw, h, zip64));
      ASSERT_FALSE(zipWrite(zw, "abcdefgh", 8));
      ASSERT_FALSE(zipWrite(zw, std::string(100000, 'x').data(), 100000));  // past the writer's own buffer
      ASSERT_FALSE(zipSetSizes(zw, 100008, 7654321));
      h.name = "último";
      h.method = 0;
      h.extra.clear();
      h.compressedSize = h.uncompressedSize = 4;
      ASSERT_FALSE(zipCreateRaw(zw, h));
      ASSERT_FALSE(zipWrite(zw, "tres", 4));
      ASSERT_FALSE(zipClose(zw));
    }
    ZipReader zr;
    ASSERT_FALSE(openZip(path, zr)) << zip64;
    ASSERT_EQ(zr.entries.size(), 3u);
    const ZipEntry& e = zr.entries[1];
    EXPECT_EQ(e.compressedSize, 100008u);
    EXPECT_EQ(e.uncompressedSize, 7654321u);
    EXPECT_EQ(e.extra.size(), 11u);  // the AES field; the ZIP64 one only in the local header
    std::string got;
    ASSERT_FALSE(readAll(zr, e, got));
    EXPECT_EQ(got.substr(0, 8), "abcdefgh");
    ASSERT_FALSE(readAll(zr, zr.entries[2], got));
    EXPECT_EQ(got, "tres");

    std::string b;
    ASSERT_FALSE(readFile(path, b));
    std::string local = b.substr(e.offset, 30 + 5 + (zip64 ? 20 : 0) + 11);
    std::string sizes32, sizes64;
    put(sizes32, zip64 ? 0xFFFFFFFF : 100008, 4), put(sizes32, zip64 ? 0xFFFFFFFF : 7654321, 4);
    EXPECT_EQ(local.substr(18, 8), sizes32);
    EXPECT_EQ(uint8_t(local[28]), zip64 ? 31 : 11);  // extra length
    if (zip64) {
      put(sizes64, 0x0001, 2), put(sizes64, 16, 2), put(sizes64, 7654321, 8), put(sizes64, 100008, 8);
      EXPECT_EQ(local.substr(35, 20), sizes64);
      EXPECT_EQ(uint8_t(local[4]), 51);  // version needed: the caller's, above ZIP64's 45
    }
    EXPECT_EQ(local.substr(local.size() - 11), e.extra);
  }
}

// Sizes that do not agree with the data, or that are missing, leave an archive
// that cannot be finished.
TEST(ZipFile, UnsizedEntriesMustBeSizedRight) {
  TempDir t;
  ZipEntry h;
  h.name = "a";
  struct Case {
    const char* what;
    std::function<Err(ZipWriter&)> steps;
  } cases[] = {
      {"fewer bytes than said", [](ZipWriter& zw) { return zipSetSizes(zw, 4, 4); }},
      {"more bytes than said", [](ZipWriter& zw) { return zipSetSizes(zw, 2, 4); }},
      {"4 GiB without ZIP64 fields", [](ZipWriter& zw) { return zipSetSizes(zw, 3, uint64_t(1) << 32); }},
      {"a write that would pass 4 GiB", [](ZipWriter& zw) { return zipWrite(zw, "x", 0xFFFFFFFF); }},
      {"no sizes before the next entry", [h](ZipWriter& zw) { return zipCreateRaw(zw, h); }},
  };
  for (const Case& c : cases) {
    File f;
    ZipWriter zw;
    ASSERT_FALSE(startZip(t / "u.zip", f, zw));
    ASSERT_FALSE(zipCreateRawUnsized(zw, h, false));
    ASSERT_FALSE(zipWrite(zw, "abc", 3));
    EXPECT_TRUE(c.steps(zw)) << c.what;
    EXPECT_TRUE(zipClose(zw)) << c.what;
  }
  File f;
  ZipWriter zw;
  ASSERT_FALSE(startZip(t / "s.zip", f, zw));
  EXPECT_TRUE(zipSetSizes(zw, 0, 0));  // no entry open
  ASSERT_FALSE(zipCreateRaw(zw, h));
  EXPECT_TRUE(zipSetSizes(zw, 0, 0));  // an entry with its sizes given
}

// The 16-bit count can hold 65535, but that value is the ZIP64 marker, so 65534 is the last count
// written without ZIP64. The three sizes test both sides of that limit.
TEST(ZipFile, EntryCountsFromSixtyFiveThousandFiveHundredThirtyFiveUseZip64) {
  TempDir t;
  for (size_t n : {size_t(65534), size_t(65535), size_t(65536)}) {
    std::string path = t / "many.zip";
    {
      File f;
      ZipWriter zw;
      ASSERT_FALSE(startZip(path, f, zw));
      for (size_t i = 0; i < n; i++) {
        ZipEntry h;
        h.name = std::to_string(i);
        ASSERT_FALSE(zipCreateRaw(zw, h));
      }
      ASSERT_FALSE(zipClose(zw));
    }
    std::string b;
    ASSERT_FALSE(readFile(path, b));
    // With no archive comment the end record is the last 22 bytes and a locator would be the 20
    // before it, hence 42 from the end.
    bool locator = b.compare(b.size() - 42, 4, "PK\x06\x07") == 0;
    EXPECT_EQ(locator, n >= 65535) << n;
    ZipReader zr;
    ASSERT_FALSE(openZip(path, zr)) << n;
    ASSERT_EQ(zr.entries.size(), n);
    EXPECT_EQ(zr.entries.back().name, std::to_string(n - 1));
  }
}

TEST(ZipFile, TruncatedArchivesAreRefused) {
  TempDir t;
  std::string path = t / "a.zip";
  ASSERT_FALSE(writeArchive(path, {{"GELITE.bak", sampleData(300, 1)}, {"LEEME.txt", "hola"}}, "clave", t.path));
  std::string b;
  ASSERT_FALSE(readFile(path, b));
  // Tries each proper prefix, from the empty file to one byte short; the full length is left out
  // because it must open.
  for (size_t len = 0; len < b.size(); len++) {
    std::string cut = t / "cut.zip";
    ASSERT_FALSE(writeFile(cut, b.substr(0, len)));
    ZipReader zr;
    EXPECT_TRUE(openZip(cut, zr)) << len;
  }
}

TEST(ZipFile, HostileCentralDirectoriesAreRefused) {
  TempDir t;
  std::string path = t / "h.zip";
  {
    // The untouched archive opens and gives its data back.
    ASSERT_FALSE(writeFile(path, Hostile().build()));
    ZipReader zr;
    ASSERT_FALSE(openZip(path, zr));
    std::string got;
    ASSERT_FALSE(readAll(zr, zr.entries[0], got));
    EXPECT_EQ(got, "hello");
    Hostile z64;
    z64.zip64End = true;
    z64.count = 0xFFFF;
    z64.cdSize = z64.cdOffset = 0xFFFFFFFF;
    ASSERT_FALSE(writeFile(path, z64.build()));
    ASSERT_FALSE(openZip(path, zr));
    ASSERT_EQ(zr.entries.size(), 1u);
  }
  const uint64_t huge = uint64_t(1) << 62;
  struct Case {
    const char* what;
    std::function<void(Hostile&)> lie;
  } cases[] = {
      {"directory offset past the end", [](Hostile& h) { h.cdOffset = 5000; }},
      {"directory size past the end", [](Hostile& h) { h.cdSize = 0xFFFFFFF0; }},
      {"more entries than fit", [](Hostile& h) { h.count = 2; }},
      {"compressed size past the directory", [](Hostile& h) { h.cSize = 0xFFFFFFF0; }},
      {"local header past the directory", [](Hostile& h) { h.offset = 40; }},
      {"name past the directory", [](Hostile& h) { h.nameLen = 200; }},
      {"extra past the directory", [](Hostile& h) { h.extraLen = 9; }},
      {"wrong central signature", [](Hostile& h) { h.cenSig = 0x02014b51; }},
      {"wrong local signature", [](Hostile& h) { h.locSig = 0x04034b51; }},
      {"split archive", [](Hostile& h) { h.thisDisk = 1; }},
      {"ZIP64 sizes without ZIP64 field", [](Hostile& h) { h.cSize = h.uSize = 0xFFFFFFFF; }},
      {"ZIP64 field too short",
       [](Hostile& h) {
         h.cSize = h.uSize = 0xFFFFFFFF;
         h.extra = zip64Field({5});
       }},
      {"ZIP64 field longer than its extra",
       [=](Hostile& h) {
         h.cSize = h.uSize = 0xFFFFFFFF;
         h.extra = zip64Field({5, 5}, 40);
       }},
      {"ZIP64 compressed size huge",
       [=](Hostile& h) {
         h.cSize = h.uSize = 0xFFFFFFFF;
         h.extra = zip64Field({5, huge});
       }},
      {"ZIP64 offset huge",
       [=](Hostile& h) {
         h.offset = 0xFFFFFFFF;
         h.extra = zip64Field({huge * 2});
       }},
      {"ZIP64 entry count huge",
       [=](Hostile& h) {
         h.zip64End = true;
         h.count = 0xFFFF;
         h.count64 = int64_t(huge);
       }},
      {"ZIP64 directory offset huge",
       [=](Hostile& h) {
         h.zip64End = true;
         h.cdOffset = 0xFFFFFFFF;
         h.cdOffset64 = int64_t(huge);
       }},
      {"ZIP64 directory size huge",
       [=](Hostile& h) {
         h.zip64End = true;
         h.cdSize = 0xFFFFFFFF;
         h.cdSize64 = int64_t(huge);
       }},
      {"ZIP64 end record past the end",
       [=](Hostile& h) {
         h.zip64End = true;
         h.end64At = int64_t(huge);
       }},
      {"ZIP64 end record overlapping its locator",
       [=](Hostile& h) {
         h.zip64End = true;
         h.end64At = 90;
       }},
      {"ZIP64 end record with a wrong signature",
       [=](Hostile& h) {
         h.zip64End = true;
         h.end64Sig = 0x06064b51;
       }},
  };
  for (const Case& c : cases) {
    Hostile h;
    c.lie(h);
    ASSERT_FALSE(writeFile(path, h.build()));
    ZipReader zr;
    Err err = openZip(path, zr);
    if (!err) {
      ASSERT_EQ(zr.entries.size(), 1u) << c.what;
      std::string got;
      err = readAll(zr, zr.entries[0], got);
    }
    EXPECT_TRUE(err) << c.what;
  }
}

// Every byte of the central directory and end record set to other values: the
// reader may accept a harmless change, but never crashes, reads outside the
// file or hands out more than the file holds.
TEST(ZipFile, DamagedDirectoriesNeverCrash) {
  TempDir t;
  std::string path = t / "a.zip";
  ASSERT_FALSE(writeArchive(path, {{"GELITE.bak", sampleData(500, 2)}, {"LEEME.txt", "hola"}}, "clave", t.path));
  std::string b;
  ASSERT_FALSE(readFile(path, b));
  uint64_t cd;
  {
    ZipReader zr;
    ASSERT_FALSE(openZip(path, zr));
    cd = zr.dataEnd;
  }
  std::string damaged = t / "d.zip";
  int opened = 0;
  for (uint64_t i = cd; i < b.size(); i++) {
    for (int v : {0x00, 0xFF, (uint8_t(b[i]) ^ 0x80)}) {
      if (char(v) == b[i]) continue;
      std::string c = b;
      c[i] = char(v);
      ASSERT_FALSE(writeFile(damaged, c));
      ZipReader zr;
      if (openZip(damaged, zr)) continue;
      opened++;
      for (const ZipEntry& e : zr.entries) {
        EXPECT_LE(e.compressedSize, c.size());
        EXPECT_LE(e.offset + e.compressedSize, c.size());
        int64_t count = 0;
        Err err = ExtractEncrypted(
            zr, e, "clave", [](const char*, size_t) { return Err{}; }, count);
        EXPECT_LE(uint64_t(count), e.uncompressedSize);
        (void)err;
      }
    }
  }
  EXPECT_GT(opened, 0);  // names, times and attributes may change without harm
}
