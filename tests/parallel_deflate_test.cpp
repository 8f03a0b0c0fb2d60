#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>

#include "archive_util.h"
#include "crypto.h"
#include "parallel_deflate.h"
#include "test_util.h"

using namespace arcadel;

namespace {

std::string inflateRaw(const std::string& comp) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
  std::string out, buf(1 << 16, '\0');
  zs.next_in = (Bytef*)comp.data();
  zs.avail_in = uInt(comp.size());
  int r = Z_OK;
  while (r == Z_OK) {
    zs.next_out = (Bytef*)buf.data();
    zs.avail_out = uInt(buf.size());
    r = inflate(&zs, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - zs.avail_out);
  }
  EXPECT_EQ(r, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the end of the stream";
  inflateEnd(&zs);
  return out;
}

std::string noise(size_t n) {
  std::string s(n, '\0');
  EXPECT_FALSE(randomBytes(s.data(), s.size()));
  return s;
}

}  // namespace

// One ordinary deflate stream, around the block edges and for every kind of
// data; the bytes do not depend on the number of threads.
TEST(ParallelDeflate, OneStreamWhateverTheThreads) {
  const size_t B = deflateBlockSize;
  struct Case {
    const char* what;
    std::string data;
  };
  std::vector<Case> cases{
      {"empty", ""},
      {"one byte", "x"},
      {"one block minus one", sampleData(B - 1, 1)},
      {"one block", sampleData(B, 2)},
      {"one block plus one", sampleData(B + 1, 3)},
      {"many blocks", sampleData(5 * B + 12345, 4)},
      {"incompressible", noise(2 * B + 5)},
      {"all zero", std::string(3 * B + 7, '\0')},
  };
  for (const Case& c : cases) {
    std::string one = blockDeflate(c.data, 1);
    EXPECT_TRUE(inflateRaw(one) == c.data) << c.what;
    for (unsigned threads : {2u, 4u}) EXPECT_TRUE(blockDeflate(c.data, threads) == one) << c.what << threads;
    // Up to one block it is exactly what plain deflate makes.
    if (c.data.size() <= B) {
      EXPECT_TRUE(one == rawDeflate(c.data)) << c.what;
    }
  }
}

// A failing read or write ends the stream with that error; every worker has
// ended when the call returns (the sanitizer tree would see a thread touching
// freed blocks).
TEST(ParallelDeflate, FaultsEndTheStream) {
  std::string data = sampleData(9 * deflateBlockSize, 5);
  for (bool failRead : {true, false}) {
    size_t pos = 0, written = 0;
    Err fault = newError("fallo de prueba");
    BlockReader reads = [&](uint8_t* buf, size_t n, size_t& got) {
      got = 0;
      if (failRead && pos >= 4 * deflateBlockSize) return fault;
      got = std::min(n, data.size() - pos);
      std::memcpy(buf, data.data() + pos, got);
      pos += got;
      return Err{};
    };
    BlockWriter writes = [&](const uint8_t*, size_t n) {
      if (!failRead && ++written == 3) return fault;
      return Err{};
    };
    int64_t raw = 0;
    Err e = deflateParallel(reads, writes, 6, 4, raw);
    EXPECT_TRUE(isError(e, fault)) << failRead << " " << e.text();
  }
}

// The compressed bytes are the same in both builds, whichever zlib each one
// is linked with: the archive of a backup does not depend on the system that
// wrote it.
TEST(ParallelDeflate, SameBytesInEveryBuild) {
  struct Case {
    const char* what;
    std::string data;
    const char* sha1;
  };
  std::vector<Case> cases{
      {"one block", sampleData(deflateBlockSize / 2, 21), "6b5ee85e70a2ac61007ae63979c4ab5313ed7333"},
      {"many blocks", sampleData(3 * deflateBlockSize + 777, 22), "e057b0869a325aa0282c3632aedd8d0431228810"},
  };
  for (const Case& c : cases) {
    std::string comp = blockDeflate(c.data, 2);
    uint8_t digest[20];
    ASSERT_FALSE(sha1(comp.data(), comp.size(), digest));
    std::string hex;
    for (uint8_t b : digest) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", unsigned(b));
      hex += two;
    }
    EXPECT_EQ(hex, c.sha1) << c.what << ": " << comp.size() << " bytes";
  }
}
