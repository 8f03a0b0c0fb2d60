// Benchmark helper: generates a backup-like file and times this program's
// archive path against plain zlib. Each mode runs in its own process so that
// the driver (bench/run) can read each one's peak memory.
//
//   zipbench gen FILE MIB        write FILE: 8 KiB pages of rows, zeros and noise
//   zipbench deflate FILE OUT    zlib level 6 (raw deflate) of FILE into OUT: the baseline
//   zipbench inflate OUT         zlib inflate of that stream into nothing
//   zipbench add FILE ZIP TMP    AddEncrypted of FILE as one entry of a new archive
//   zipbench verify ZIP          verifyZip (decrypt, inflate, authenticate) of that archive
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "aeszip.h"
#include "archive_check.h"
#include "fs.h"
#include "zipfile.h"

using namespace arcadel;

static const char* const benchPassword = "contraseña de la clínica 2026";

static double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Peak resident memory of this program (VmHWM counts from exec, unlike the
// rusage figure, which keeps the size of the process that forked it).
static long peakKiB() {
  std::string status;
  if (readFile("/proc/self/status", status)) return -1;
  size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

static int fail(const Err& e) {
  std::fprintf(stderr, "error: %s\n", e.text().c_str());
  return 1;
}

static const char* const firstNames[] = {"María", "José", "Lucía", "Antonio", "Carmen", "Núñez", "Pilar", "Íñigo"};
static const char* const lastNames[] = {"García", "Fernández", "López", "Martínez", "Sánchez", "Pérez", "Gómez"};
static const char* const treatments[] = {"Empaste", "Endodoncia", "Limpieza", "Revisión", "Extracción", "Ortodoncia"};

// One 8 KiB page: a header, then rows until the page is full, then free space (zeros).
static void rowPage(std::mt19937_64& rng, uint64_t pageNo, std::string& page) {
  page.assign(8192, '\0');
  std::snprintf(page.data(), 96, "PAGE %012llu OBJ %u LSN %016llx", (unsigned long long)pageNo,
                unsigned(rng() % 40), (unsigned long long)rng());
  size_t at = 96, fill = 6000 + rng() % 2000;
  char row[256];
  while (at < fill) {
    uint64_t r = rng();
    int n = std::snprintf(row, sizeof row, "%08llu|%s %s %s|%04u-%02u-%02u %02u:%02u|%s|%u.%02u EUR|%llx|",
                          (unsigned long long)(r % 100000000), firstNames[r % 8], lastNames[(r >> 8) % 7],
                          lastNames[(r >> 12) % 7], unsigned(2015 + (r >> 16) % 11), unsigned(1 + (r >> 20) % 12),
                          unsigned(1 + (r >> 24) % 28), unsigned(8 + (r >> 28) % 12), unsigned((r >> 32) % 60),
                          treatments[(r >> 36) % 6], unsigned((r >> 40) % 900), unsigned((r >> 50) % 100),
                          (unsigned long long)(rng() & 0xFFFFFFFFFFull));
    if (at + size_t(n) > 8192) break;
    std::memcpy(&page[at], row, size_t(n));
    at += size_t(n);
  }
}

static int gen(const std::string& path, long mib) {
  File f;
  if (Err e = createFile(path, f)) return fail(e);
  std::mt19937_64 rng(2026);
  std::string page, chunk;
  uint64_t pages = uint64_t(mib) * 128;
  for (uint64_t p = 0; p < pages; p++) {
    unsigned kind = unsigned(rng() % 100);
    if (kind < 62) {
      rowPage(rng, p, page);
    } else if (kind < 94) {
      page.assign(8192, '\0');  // unallocated extents
    } else {
      page.resize(8192);  // compressed or encrypted blobs (images, documents)
      for (size_t i = 0; i < 8192; i += 8) {
        uint64_t r = rng();
        std::memcpy(&page[i], &r, 8);
      }
    }
    chunk += page;
    if (chunk.size() >= (1 << 20)) {
      if (Err e = f.write(chunk)) return fail(e);
      chunk.clear();
    }
  }
  if (Err e = f.write(chunk)) return fail(e);
  if (Err e = f.close()) return fail(e);
  return 0;
}

static int deflateOnly(const std::string& path, const std::string& outPath) {
  auto t0 = std::chrono::steady_clock::now();
  File f, o;
  if (Err e = openRead(path, f)) return fail(e);
  if (Err e = createFile(outPath, o)) return fail(e);
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> in(1 << 20), out(1 << 20);
  uint64_t raw = 0, comp = 0;
  for (bool finish = false; !finish;) {
    size_t got = 0;
    if (Err e = f.read(in.data(), in.size(), got)) return fail(e);
    finish = got == 0;
    raw += got;
    zs.next_in = in.data();
    zs.avail_in = uInt(got);
    do {
      zs.next_out = out.data();
      zs.avail_out = uInt(out.size());
      deflate(&zs, finish ? Z_FINISH : Z_NO_FLUSH);
      comp += out.size() - zs.avail_out;
      if (Err e = o.write(out.data(), out.size() - zs.avail_out)) return fail(e);
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  std::printf("deflate raw=%llu stored=%llu seconds=%.3f rss_kib=%ld\n", (unsigned long long)raw,
              (unsigned long long)comp, seconds(t0), peakKiB());
  return 0;
}

static int inflateOnly(const std::string& path) {
  auto t0 = std::chrono::steady_clock::now();
  File f;
  if (Err e = openRead(path, f)) return fail(e);
  z_stream zs{};
  inflateInit2(&zs, -15);
  std::vector<uint8_t> in(1 << 20), out(1 << 20);
  uint64_t raw = 0;
  for (int r = Z_OK; r != Z_STREAM_END;) {
    size_t got = 0;
    if (Err e = f.read(in.data(), in.size(), got)) return fail(e);
    if (got == 0) return fail(newError("truncated stream"));
    zs.next_in = in.data();
    zs.avail_in = uInt(got);
    do {
      zs.next_out = out.data();
      zs.avail_out = uInt(out.size());
      r = inflate(&zs, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return fail(newError("bad stream"));
      raw += out.size() - zs.avail_out;
    } while (zs.avail_out == 0 && r != Z_STREAM_END);
  }
  inflateEnd(&zs);
  std::printf("inflate raw=%llu seconds=%.3f rss_kib=%ld\n", (unsigned long long)raw, seconds(t0), peakKiB());
  return 0;
}

static int add(const std::string& src, const std::string& zip, const std::string& tmp) {
  auto t0 = std::chrono::steady_clock::now();
  File f;
  if (Err e = createFile(zip, f)) return fail(e);
  ZipWriter zw;
  if (Err e = zipCreate(f, zw)) return fail(e);
  EntryWritten written;
  if (Err e = AddEncrypted(zw, "GELITE.bak", src, tmp, benchPassword, now(), written)) return fail(e);
  if (Err e = AddEncryptedBytes(zw, "LEEME.txt", "Arcadel\r\n", tmp, benchPassword, now())) return fail(e);
  if (Err e = zipClose(zw)) return fail(e);
  if (Err e = f.close()) return fail(e);
  std::printf("add raw=%lld stored=%lld seconds=%.3f rss_kib=%ld\n", (long long)written.raw, (long long)written.stored, seconds(t0),
              peakKiB());
  return 0;
}

static int verify(const std::string& zip) {
  auto t0 = std::chrono::steady_clock::now();
  if (Err e = verifyZip(zip, benchPassword, {"GELITE"}, {})) return fail(e);
  std::printf("verify seconds=%.3f rss_kib=%ld\n", seconds(t0), peakKiB());
  return 0;
}

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gen" && argc == 4) return gen(argv[2], std::atol(argv[3]));
  if (mode == "deflate" && argc == 4) return deflateOnly(argv[2], argv[3]);
  if (mode == "inflate" && argc == 3) return inflateOnly(argv[2]);
  if (mode == "add" && argc == 5) return add(argv[2], argv[3], argv[4]);
  if (mode == "verify" && argc == 3) return verify(argv[2]);
  std::fprintf(stderr, "usage: zipbench gen FILE MIB | deflate FILE OUT | inflate OUT | add FILE ZIP TMP | verify ZIP\n");
  return 2;
}
