// Helpers for the tests that write and read archives.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "aeszip.h"
#include "clock.h"
#include "fs.h"
#include "parallel_deflate.h"
#include "zipfile.h"

namespace arcadel {

struct TestEntry {
  std::string name, data;
};

inline LocalTime testTime() {
  LocalTime t;
  makeLocalTime(2026, 3, 5, 0, 30, 14, t);
  return t;
}

// A raw deflate stream (zlib level 6, as the writer makes them, unless told).
inline std::string rawDeflate(const std::string& data, int level = 6) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, uLong(data.size())) + 16, '\0');
  zs.next_in = (Bytef*)data.data();
  zs.avail_in = uInt(data.size());
  zs.next_out = (Bytef*)out.data();
  zs.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The stream the writer makes of data: blocks compressed apart (the same bytes
// whatever the number of threads; exactly rawDeflate for one block or less).
inline std::string blockDeflate(const std::string& data, unsigned threads = 1, int level = 6) {
  size_t pos = 0;
  std::string out;
  BlockReader reads = [&](uint8_t* buf, size_t n, size_t& got) {
    got = std::min(n, data.size() - pos);
    std::memcpy(buf, data.data() + pos, got);
    pos += got;
    return Err{};
  };
  BlockWriter writes = [&](const uint8_t* p, size_t n) {
    out.append(reinterpret_cast<const char*>(p), n);
    return Err{};
  };
  int64_t raw = 0;
  EXPECT_FALSE(deflateParallel(reads, writes, level, threads, raw));
  EXPECT_EQ(raw, int64_t(data.size()));
  return out;
}

// Hands out the bytes of s.
inline Reader stringReader(const std::string& s) {
  auto pos = std::make_shared<size_t>(0);
  return [s, pos](uint8_t* buf, size_t n, size_t& got) {
    got = std::min(n, s.size() - *pos);
    std::memcpy(buf, s.data() + *pos, got);
    *pos += got;
    return Err{};
  };
}

// Creates the file at path and starts an archive in it.
inline Err startZip(const std::string& path, File& f, ZipWriter& zw) {
  if (Err e = createFile(path, f)) return e;
  return zipCreate(f, zw);
}

// An archive of one encrypted entry whose deflate stream (comp) is given as is,
// announced as rawLen plain bytes.
inline Err writeDeflated(const std::string& path, const std::string& name, const std::string& comp, int64_t rawLen,
                         const std::string& password) {
  File f;
  ZipWriter zw;
  if (Err e = startZip(path, f, zw)) return e;
  if (Err e = writeEncrypted(zw, name, stringReader(comp), int64_t(comp.size()), rawLen, password, testTime()))
    return e;
  if (Err e = zipClose(zw)) return e;
  return f.close();
}

// An archive whose entries are encrypted texts.
inline Err writeArchive(const std::string& path, const std::vector<TestEntry>& entries, const std::string& password,
                        const std::string& tmpDir) {
  File f;
  ZipWriter zw;
  if (Err e = startZip(path, f, zw)) return e;
  for (const TestEntry& t : entries)
    if (Err e = AddEncryptedBytes(zw, t.name, t.data, tmpDir, password, testTime())) return e;
  if (Err e = zipClose(zw)) return e;
  return f.close();
}

// Decrypts one entry into a text.
inline Err readEntry(ZipReader& zr, const ZipEntry& e, const std::string& password, std::string& out, int64_t& count) {
  out.clear();
  return ExtractEncrypted(
      zr, e, password,
      [&out](const char* p, size_t n) {
        out.append(p, n);
        return Err{};
      },
      count);
}

// Text that compresses like database pages: rows, zeros and some noise.
inline std::string sampleData(size_t n, uint32_t seed) {
  std::string s;
  s.reserve(n);
  uint32_t x = seed * 2654435761u + 1;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    switch ((x >> 16) % 3) {
      case 0: s += "INSERT paciente " + std::to_string(x % 100000) + " García Núñez; cita 09:30\n"; break;
      case 1: s.append(64, '\0'); break;
      default:
        for (int i = 0; i < 16; i++) s += char((x >> (i % 24)) ^ (i * 37));
    }
  }
  s.resize(n);
  return s;
}

}  // namespace arcadel
