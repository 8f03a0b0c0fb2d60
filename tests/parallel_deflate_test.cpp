#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <set>
#include <thread>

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

// Noise that is the same on every run (xorshift64*), for pinned digests.
std::string pseudoNoise(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; i++) {
    x ^= x >> 12, x ^= x << 25, x ^= x >> 27;
    s[i] = char((x * 0x2545F4914F6CDD1Dull) >> 56);
  }
  return s;
}

// Bytes of n as stored deflate blocks of at most 65,535 bytes each.
size_t storedLength(size_t n) { return n + 5 * std::max<size_t>(1, (n + 65534) / 65535); }

// Walks a stream made only of stored blocks and gives their contents back;
// false when a block is of another type, its lengths disagree, or the final
// bit is not on the last block alone.
bool readStored(const std::string& comp, std::string& out) {
  out.clear();
  size_t at = 0;
  bool final = false;
  while (at < comp.size() && !final) {
    if (comp.size() - at < 5 || (uint8_t(comp[at]) & ~1) != 0) return false;
    final = comp[at] & 1;
    size_t len = uint8_t(comp[at + 1]) | uint8_t(comp[at + 2]) << 8;
    size_t nlen = uint8_t(comp[at + 3]) | uint8_t(comp[at + 4]) << 8;
    if ((len ^ 0xFFFF) != nlen || comp.size() - at - 5 < len) return false;
    out += comp.substr(at + 5, len);
    at += 5 + len;
  }
  return final && at == comp.size();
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
      {"noise, one block", noise(B)},
      {"noise between text", sampleData(B, 6) + noise(B) + sampleData(B + 9, 7)},
      {"all zero", std::string(3 * B + 7, '\0')},
  };
  // Level 6 for the nightly archives, 1 for the recovery's safety copy.
  for (int level : {6, 1})
    for (const Case& c : cases) {
      std::string one = blockDeflate(c.data, 1, level);
      EXPECT_TRUE(inflateRaw(one) == c.data) << c.what << " level " << level;
      for (unsigned threads : {2u, 4u})
        EXPECT_TRUE(blockDeflate(c.data, threads, level) == one) << c.what << threads << " level " << level;
      // Up to one block of what compresses it is exactly what plain deflate makes.
      if (c.data.size() <= B && std::string(c.what) != "noise, one block") {
        EXPECT_TRUE(one == rawDeflate(c.data, level)) << c.what << " level " << level;
      }
    }
}

// A block that deflate cannot make smaller is stored: noise costs its stored
// size, not deflate's (a little more), and it stays one stream; a block of
// text beside it is compressed as before.
TEST(ParallelDeflate, WhatDoesNotCompressIsStored) {
  const size_t B = deflateBlockSize;
  struct Case {
    const char* what;
    std::string data;
  } cases[] = {
      {"many blocks", noise(3 * B + 1000)},
      {"one block", noise(B)},
      {"less than a block", noise(100000)},
      {"a whole number of stored blocks", noise(2 * 65535)},
  };
  for (const Case& c : cases) {
    std::string comp = blockDeflate(c.data, 2), back;
    size_t expected = 0;
    for (size_t at = 0; at < c.data.size(); at += B) expected += storedLength(std::min(B, c.data.size() - at));
    EXPECT_EQ(comp.size(), expected) << c.what;
    EXPECT_TRUE(readStored(comp, back)) << c.what;
    EXPECT_TRUE(back == c.data) << c.what;
  }

  std::string text = sampleData(B, 8), mixed = text + noise(B) + text;
  std::string comp = blockDeflate(mixed, 2), alone = blockDeflate(text + text + text, 2);
  EXPECT_TRUE(inflateRaw(comp) == mixed);
  // The text before the noise: the same bytes as without it, up to the end of its block.
  size_t firstBlock = comp.find(std::string("\x00\xff\xff\x00\x00", 5) + mixed.substr(B, 65535));
  ASSERT_NE(firstBlock, std::string::npos);
  EXPECT_EQ(comp.substr(0, firstBlock), alone.substr(0, firstBlock));
  EXPECT_LT(comp.size(), storedLength(B) + 2 * alone.size() / 3 + 1000);
}

// A failing read, write or sink of the input ends the stream with that error;
// every thread has ended when the call returns (the sanitizer tree would see a
// thread touching freed blocks).
TEST(ParallelDeflate, FaultsEndTheStream) {
  std::string data = sampleData(9 * deflateBlockSize, 5);
  for (const char* where : {"read", "write", "inputs"}) {
    std::string w = where;
    size_t pos = 0, written = 0, seen = 0;
    Err fault = newError("fallo de prueba");
    BlockReader reads = [&](uint8_t* buf, size_t n, size_t& got) {
      got = 0;
      if (w == "read" && pos >= 4 * deflateBlockSize) return fault;
      got = std::min(n, data.size() - pos);
      std::memcpy(buf, data.data() + pos, got);
      pos += got;
      return Err{};
    };
    BlockWriter writes = [&](const uint8_t*, size_t n) {
      if (w == "write" && ++written == 3) return fault;
      return Err{};
    };
    BlockSink inputs = [&](const uint8_t*, size_t n) {
      if (w == "inputs" && ++seen == 5) return fault;
      return Err{};
    };
    int64_t raw = 0;
    Err e = deflateParallel(reads, writes, 6, 4, raw, inputs);
    EXPECT_TRUE(isError(e, fault)) << where << " " << e.text();
  }
}

// The sink of the input sees every byte in order: on a thread of its own when
// the workers start, on the caller's for one block; the stream is the same.
TEST(ParallelDeflate, InputsSeenInOrder) {
  const size_t B = deflateBlockSize;
  for (size_t size : {size_t(0), size_t(5000), B, 3 * B + 5}) {
    std::string data = sampleData(size, 31);
    for (unsigned threads : {1u, 4u}) {
      size_t pos = 0;
      std::string comp, seen;
      std::set<std::thread::id> sinks;
      BlockReader reads = [&](uint8_t* buf, size_t n, size_t& got) {
        got = std::min(n, data.size() - pos);
        std::memcpy(buf, data.data() + pos, got);
        pos += got;
        return Err{};
      };
      BlockWriter writes = [&](const uint8_t* p, size_t n) {
        comp.append(reinterpret_cast<const char*>(p), n);
        return Err{};
      };
      BlockSink inputs = [&](const uint8_t* p, size_t n) {
        seen.append(reinterpret_cast<const char*>(p), n);
        sinks.insert(std::this_thread::get_id());
        return Err{};
      };
      int64_t raw = 0;
      ASSERT_FALSE(deflateParallel(reads, writes, 6, threads, raw, inputs));
      EXPECT_TRUE(seen == data) << size << " " << threads;
      EXPECT_TRUE(comp == blockDeflate(data)) << size << " " << threads;
      bool ownThread = threads > 1 && size > B;
      if (size > 0) {
        ASSERT_EQ(sinks.size(), 1u);
        EXPECT_EQ(*sinks.begin() != std::this_thread::get_id(), ownThread) << size << " " << threads;
      }
    }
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
      {"noise between text",
       sampleData(deflateBlockSize, 23) + pseudoNoise(deflateBlockSize + 99, 24) + sampleData(5000, 25),
       "a9da51be7e25f715046bf1ade236e6d7f5c6337d"},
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
