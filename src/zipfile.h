// The ZIP container (PKWARE APPNOTE, with ZIP64): a writer of raw entries whose
// header fields and already-encoded bytes come from the caller, and a reader
// that lists the central directory and hands out an entry's stored bytes.
// The reader assumes a hostile file: every length and offset is checked.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "error.h"
#include "fs.h"

namespace arcadel {

struct ZipEntry {
  std::string name;
  uint16_t versionMadeBy = 0;
  uint16_t versionNeeded = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t modTime = 0;  // MS-DOS form
  uint16_t modDate = 0;
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  // Extra fields other than ZIP64: the writer adds the ZIP64 field when a size
  // or offset needs it, and the reader leaves it out after applying it.
  std::string extra;
  std::string comment;
  uint16_t internalAttrs = 0;
  uint32_t externalAttrs = 0;
  uint64_t offset = 0;  // of the local header, set by the writer and the reader
};

// MS-DOS date and time of a local time (two-second resolution; clamped to 1980-2107).
void dosDateTime(const LocalTime& t, uint16_t& date, uint16_t& time);

struct ZipWriter {
  File* out = nullptr;
  uint64_t offset = 0;  // bytes written so far
  std::vector<ZipEntry> entries;
  bool inEntry = false;
  uint64_t entryWritten = 0;  // data bytes of the current entry so far
  bool sizesLater = false;    // the current entry's sizes come with zipSetSizes
  bool entryZip64 = false;    // its local header has ZIP64 sizes
  Err failed;                 // the first write error; the archive is unusable after it
  bool closed = false;
  std::string pending;  // small writes gathered into one
};

// Starts an archive at the beginning of out (an empty file open for writing).
Err zipCreate(File& out, ZipWriter& zw);
// Starts a raw entry and writes its local header; exactly compressedSize bytes
// must follow through zipWrite (no data descriptor is used).
Err zipCreateRaw(ZipWriter& zw, const ZipEntry& header);
// Starts a raw entry whose sizes are known only once its data is written: the
// local header is written with sizes 0 (with ZIP64 sizes when zip64, which an
// entry of 4 GiB or more needs), any number of bytes follow through zipWrite,
// and zipSetSizes puts the sizes into that header before the next entry.
Err zipCreateRawUnsized(ZipWriter& zw, const ZipEntry& header, bool zip64);
Err zipWrite(ZipWriter& zw, const void* data, size_t n);
// The sizes of the entry started by zipCreateRawUnsized, written into its local
// header (the file is seeked back and forth); compressedSize must be the bytes
// written since it started.
Err zipSetSizes(ZipWriter& zw, uint64_t compressedSize, uint64_t uncompressedSize);
// Writes the central directory and the end records. The file stays open.
Err zipClose(ZipWriter& zw);

// Calls fn with the id and data of each record (id, length, data) of an
// entry's extra fields, as they come from an untrusted file. False when a
// length runs past the end: the records before it have been seen.
bool forEachExtra(std::string_view extra, const std::function<void(uint16_t id, std::string_view data)>& fn);

struct ZipReader {
  std::string path;
  File file;
  uint64_t size = 0;
  // Where the central directory starts; entry data must lie before it.
  uint64_t dataEnd = 0;
  std::vector<ZipEntry> entries;
};

// Opens path and reads its central directory.
Err openZip(const std::string& path, ZipReader& zr);

// An entry's stored bytes, undecoded.
struct ZipRawReader {
  File* file = nullptr;
  uint64_t pos = 0;
  uint64_t remaining = 0;
  // Reads up to n bytes; got == 0 without error at the end of the entry.
  Err read(void* buf, size_t n, size_t& got);
  // Reads exactly n bytes; a short entry gives an end-of-data error.
  Err readFull(void* buf, size_t n);
};

Err openRaw(ZipReader& zr, const ZipEntry& e, ZipRawReader& r);

}  // namespace arcadel
