// Benchmark helper: times this program's archive path against plain zlib on a
// file (bench/pages.cpp makes them). Each mode runs in its own process so that
// the drivers (bench/run, bench/pack) can read each one's peak memory.
//
//   zipbench deflate FILE OUT    zlib level 6 (raw deflate) of FILE into OUT: the baseline
//   zipbench inflate OUT         zlib inflate of that stream into nothing
//   zipbench add FILE ZIP TMP    AddEncrypted of FILE as one entry of a new archive
//   zipbench verify ZIP          verifyZip (decrypt, inflate, authenticate) of that archive
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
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
  std::printf("add raw=%lld stored=%lld seconds=%.3f rss_kib=%ld\n", (long long)written.raw, (long long)written.stored,
              seconds(t0), peakKiB());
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
  if (mode == "deflate" && argc == 4) return deflateOnly(argv[2], argv[3]);
  if (mode == "inflate" && argc == 3) return inflateOnly(argv[2]);
  if (mode == "add" && argc == 5) return add(argv[2], argv[3], argv[4]);
  if (mode == "verify" && argc == 3) return verify(argv[2]);
  std::fprintf(stderr, "usage: zipbench deflate FILE OUT | inflate OUT | add FILE ZIP TMP | verify ZIP\n");
  return 2;
}
