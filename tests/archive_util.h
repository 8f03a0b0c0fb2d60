// Helpers for the tests that write and read archives.
#pragma once

#include <string>
#include <vector>

#include "aeszip.h"
#include "clock.h"
#include "fs.h"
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

// An archive whose entries are encrypted texts.
inline Err writeArchive(const std::string& path, const std::vector<TestEntry>& entries, const std::string& password,
                        const std::string& tmpDir) {
  File f;
  if (Err e = createFile(path, f)) return e;
  ZipWriter zw;
  if (Err e = zipCreate(f, zw)) return e;
  for (const TestEntry& t : entries)
    if (Err e = AddEncryptedBytes(zw, t.name, t.data, tmpDir, password, testTime())) return e;
  if (Err e = zipClose(zw)) return e;
  return f.close();
}

// Decrypts one entry into a text.
inline Err readEntry(ZipReader& zr, const ZipEntry& e, const std::string& password, std::string& out,
                     int64_t& count) {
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
