// The ZIP reader on a hostile file: central directory, end records (ZIP64 too),
// extra fields, local headers and every entry's stored bytes.
#include "fuzz_util.h"
#include "zipfile.h"

using namespace arcadel;

static fuzz::RemoveInputAtExit removeInput;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZipReader zr;
  if (openZip(fuzz::writeInput(data, size), zr)) return 0;
  fuzz::check(zr.dataEnd <= zr.size, "central directory after the end of the file");
  std::vector<char> buf(4096);
  for (const ZipEntry& e : zr.entries) {
    fuzz::check(e.offset <= zr.dataEnd && e.compressedSize <= zr.dataEnd, "entry past the central directory");
    size_t records = 0;
    forEachExtra(e.extra, [&](uint16_t, std::string_view field) {
      fuzz::check(field.size() <= e.extra.size(), "extra field longer than the extra data");
      records++;
    });
    ZipRawReader raw;
    if (openRaw(zr, e, raw)) continue;
    fuzz::check(raw.remaining == e.compressedSize, "raw reader length differs from the entry");
    uint64_t total = 0;
    for (;;) {
      size_t got = 0;
      if (raw.read(buf.data(), buf.size(), got) || got == 0) break;
      total += got;
    }
    fuzz::check(total <= e.compressedSize, "more stored bytes than the entry has");
  }
  return 0;
}
