#include "zipfile.h"

#include <algorithm>
#include <cstring>

#include "text.h"

namespace arcadel {

namespace {

constexpr uint32_t sigLocal = 0x04034b50;
constexpr uint32_t sigCentral = 0x02014b50;
constexpr uint32_t sigEnd = 0x06054b50;
constexpr uint32_t sigEnd64 = 0x06064b50;
constexpr uint32_t sigLocator64 = 0x07064b50;
constexpr uint16_t zip64ExtraID = 0x0001;
constexpr uint16_t zip64Version = 45;
constexpr uint64_t max16 = 0xFFFF;
constexpr uint64_t max32 = 0xFFFFFFFF;
constexpr size_t localHeaderLen = 30;
constexpr size_t centralHeaderLen = 46;
constexpr size_t endLen = 22;
constexpr size_t end64Len = 56;
constexpr size_t locator64Len = 20;

void put16(std::string& b, uint64_t v) {
  b += char(v & 0xFF);
  b += char((v >> 8) & 0xFF);
}
void put32(std::string& b, uint64_t v) {
  put16(b, v & 0xFFFF);
  put16(b, (v >> 16) & 0xFFFF);
}
void put64(std::string& b, uint64_t v) {
  put32(b, v & max32);
  put32(b, v >> 32);
}

// The fields from flags to the uncompressed size, the same in local and central
// headers; sizes that need ZIP64 are marked 0xFFFFFFFF.
void putSizedFields(std::string& b, const ZipEntry& e, bool sizes64) {
  put16(b, e.flags);
  put16(b, e.method);
  put16(b, e.modTime);
  put16(b, e.modDate);
  put32(b, e.crc32);
  put32(b, sizes64 ? max32 : e.compressedSize);
  put32(b, sizes64 ? max32 : e.uncompressedSize);
}

uint64_t get(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

}  // namespace

void dosDateTime(const LocalTime& t, uint16_t& date, uint16_t& time) {
  if (t.year < 1980) {
    date = (1 << 5) | 1;
    time = 0;
    return;
  }
  if (t.year > 2107) {
    date = uint16_t((127 << 9) | (12 << 5) | 31);
    time = uint16_t((23 << 11) | (59 << 5) | 29);
    return;
  }
  date = uint16_t(((t.year - 1980) << 9) | (t.month << 5) | t.day);
  time = uint16_t((t.hour << 11) | (t.minute << 5) | (t.second / 2));
}

// --- Writer ---

static constexpr size_t pendingMax = 65536;

static Err flush(ZipWriter& zw) {
  if (zw.failed) return zw.failed;
  if (zw.pending.empty()) return {};
  if (Err e = zw.out->write(zw.pending.data(), zw.pending.size())) zw.failed = e;
  zw.pending.clear();
  return zw.failed;
}

// Headers are gathered and written together; large data goes straight through.
static Err emit(ZipWriter& zw, const void* data, size_t n) {
  if (zw.failed) return zw.failed;
  if (zw.pending.size() + n <= pendingMax) {
    zw.pending.append(static_cast<const char*>(data), n);
  } else {
    if (Err e = flush(zw)) return e;
    if (n < pendingMax) {
      zw.pending.append(static_cast<const char*>(data), n);
    } else if (Err e = zw.out->write(data, n)) {
      zw.failed = e;
      return e;
    }
  }
  zw.offset += n;
  return {};
}

static Err finishEntry(ZipWriter& zw) {
  if (!zw.inEntry) return {};
  const ZipEntry& e = zw.entries.back();
  if (zw.sizesLater) {
    zw.failed = errorf("zip: la entrada %s no tiene sus tamaños", e.name);
    return zw.failed;
  }
  if (zw.entryWritten != e.compressedSize) {
    zw.failed = errorf("zip: la entrada %s tiene %d bytes de %d", shownText(e.name), zw.entryWritten, e.compressedSize);
    return zw.failed;
  }
  zw.inEntry = false;
  return {};
}

Err zipCreate(File& out, ZipWriter& zw) {
  zw = ZipWriter();
  zw.out = &out;
  return {};
}

static Err startEntry(ZipWriter& zw, const ZipEntry& header, bool zip64, bool sizesLater) {
  if (zw.closed || !zw.out) return newError("zip: el archivo ya está cerrado");
  if (Err e = finishEntry(zw)) return e;
  if (zw.failed) return zw.failed;
  size_t extraLen = header.extra.size() + (zip64 ? 20 : 0);
  if (header.name.size() > max16 || extraLen > max16 || header.comment.size() > max16)
    return errorf("zip: nombre o campos demasiado largos: %s", shownText(header.name));

  ZipEntry e = header;
  e.offset = zw.offset;
  if (sizesLater) e.compressedSize = e.uncompressedSize = 0;
  if (zip64) e.versionNeeded = std::max(e.versionNeeded, zip64Version);
  std::string h;
  h.reserve(localHeaderLen + e.name.size() + extraLen);
  put32(h, sigLocal);
  put16(h, e.versionNeeded);
  putSizedFields(h, e, zip64);
  put16(h, e.name.size());
  put16(h, extraLen);
  h += e.name;
  if (zip64) {
    // In a local header the ZIP64 field carries both sizes.
    put16(h, zip64ExtraID);
    put16(h, 16);
    put64(h, e.uncompressedSize);
    put64(h, e.compressedSize);
  }
  h += e.extra;
  if (Err err = emit(zw, h.data(), h.size())) return err;
  zw.entries.push_back(std::move(e));
  zw.inEntry = true;
  zw.entryWritten = 0;
  zw.sizesLater = sizesLater;
  zw.entryZip64 = zip64;
  return {};
}

Err zipCreateRaw(ZipWriter& zw, const ZipEntry& header) {
  bool zip64 = header.compressedSize >= max32 || header.uncompressedSize >= max32;
  return startEntry(zw, header, zip64, false);
}

Err zipCreateRawUnsized(ZipWriter& zw, const ZipEntry& header, bool zip64) {
  return startEntry(zw, header, zip64, true);
}

Err zipWrite(ZipWriter& zw, const void* data, size_t n) {
  if (!zw.inEntry) return newError("zip: no hay ninguna entrada abierta");
  const ZipEntry& e = zw.entries.back();
  if (zw.sizesLater ? !zw.entryZip64 && n >= max32 - zw.entryWritten : n > e.compressedSize - zw.entryWritten) {
    zw.failed = zw.sizesLater ? errorf("zip: la entrada %s pasa de 4 GiB sin campos ZIP64", shownText(e.name))
                              : errorf("zip: la entrada %s recibe más de los %d bytes anunciados", shownText(e.name),
                                       e.compressedSize);
    return zw.failed;
  }
  if (Err err = emit(zw, data, n)) return err;
  zw.entryWritten += n;
  return {};
}

// Writes bytes at an earlier offset of the archive and comes back to its end.
static Err writeAt(ZipWriter& zw, uint64_t offset, const std::string& bytes) {
  if (Err e = flush(zw)) return e;
  Err e = zw.out->seek(int64_t(offset));
  if (!e) e = zw.out->write(bytes.data(), bytes.size());
  if (!e) e = zw.out->seek(int64_t(zw.offset));
  if (e) zw.failed = e;
  return e;
}

Err zipSetSizes(ZipWriter& zw, uint64_t compressedSize, uint64_t uncompressedSize) {
  if (!zw.inEntry || !zw.sizesLater) return newError("zip: no hay ninguna entrada sin tamaños");
  if (zw.failed) return zw.failed;
  ZipEntry& e = zw.entries.back();
  if (compressedSize != zw.entryWritten) {
    zw.failed = errorf("zip: la entrada %s tiene %d bytes de %d", e.name, zw.entryWritten, compressedSize);
    return zw.failed;
  }
  if (!zw.entryZip64 && uncompressedSize >= max32) {
    zw.failed = errorf("zip: la entrada %s pasa de 4 GiB sin campos ZIP64", e.name);
    return zw.failed;
  }
  e.compressedSize = compressedSize;
  e.uncompressedSize = uncompressedSize;
  std::string sizes;
  if (zw.entryZip64) {
    put64(sizes, uncompressedSize);
    put64(sizes, compressedSize);
    if (Err err = writeAt(zw, e.offset + localHeaderLen + e.name.size() + 4, sizes)) return err;
  } else {
    put32(sizes, compressedSize);
    put32(sizes, uncompressedSize);
    if (Err err = writeAt(zw, e.offset + 18, sizes)) return err;
  }
  zw.sizesLater = false;
  return {};
}

namespace {

// One entry's record of the central directory, with a ZIP64 field when its
// sizes or offset do not fit in 32 bits.
Err appendCentralHeader(std::string& buf, const ZipEntry& e) {
  bool sizes64 = e.compressedSize >= max32 || e.uncompressedSize >= max32;
  bool offset64 = e.offset >= max32;
  std::string z64;
  if (sizes64) {
    put64(z64, e.uncompressedSize);
    put64(z64, e.compressedSize);
  }
  if (offset64) put64(z64, e.offset);
  size_t extraLen = e.extra.size() + (z64.empty() ? 0 : 4 + z64.size());
  if (extraLen > max16) return errorf("zip: campos extra demasiado largos: %s", shownText(e.name));
  put32(buf, sigCentral);
  put16(buf, e.versionMadeBy);
  put16(buf, z64.empty() ? e.versionNeeded : std::max(e.versionNeeded, zip64Version));
  putSizedFields(buf, e, sizes64);
  put16(buf, e.name.size());
  put16(buf, extraLen);
  put16(buf, e.comment.size());
  put16(buf, 0);  // disk number start
  put16(buf, e.internalAttrs);
  put32(buf, e.externalAttrs);
  put32(buf, offset64 ? max32 : e.offset);
  buf += e.name;
  if (!z64.empty()) {
    put16(buf, zip64ExtraID);
    put16(buf, z64.size());
    buf += z64;
  }
  buf += e.extra;
  buf += e.comment;
  return {};
}

// The end records; the ZIP64 pair first when a count, size or offset does not fit.
void appendEndRecords(std::string& buf, uint64_t end64Offset, uint64_t count, uint64_t cdSize, uint64_t cdOffset) {
  if (count >= max16 || cdSize >= max32 || cdOffset >= max32) {
    put32(buf, sigEnd64);
    put64(buf, end64Len - 12);
    put16(buf, zip64Version);
    put16(buf, zip64Version);
    put32(buf, 0);  // this disk
    put32(buf, 0);  // disk of the central directory
    put64(buf, count);
    put64(buf, count);
    put64(buf, cdSize);
    put64(buf, cdOffset);
    put32(buf, sigLocator64);
    put32(buf, 0);
    put64(buf, end64Offset);
    put32(buf, 1);  // disks in all
  }
  put32(buf, sigEnd);
  put16(buf, 0);
  put16(buf, 0);
  put16(buf, std::min(count, max16));
  put16(buf, std::min(count, max16));
  put32(buf, std::min(cdSize, max32));
  put32(buf, std::min(cdOffset, max32));
  put16(buf, 0);  // comment length
}

}  // namespace

Err zipClose(ZipWriter& zw) {
  if (zw.closed) return newError("zip: el archivo ya está cerrado");
  if (!zw.out) return newError("zip: no hay archivo");
  if (Err e = finishEntry(zw)) return e;
  if (zw.failed) return zw.failed;
  zw.closed = true;

  uint64_t cdOffset = zw.offset;
  std::string buf;
  for (const ZipEntry& e : zw.entries) {
    if (Err err = appendCentralHeader(buf, e)) return err;
    if (buf.size() >= (1 << 20)) {
      if (Err err = emit(zw, buf.data(), buf.size())) return err;
      buf.clear();
    }
  }
  uint64_t cdSize = zw.offset + buf.size() - cdOffset;
  appendEndRecords(buf, zw.offset + buf.size(), zw.entries.size(), cdSize, cdOffset);
  if (Err e = emit(zw, buf.data(), buf.size())) return e;
  return flush(zw);
}

// --- Reader ---

bool forEachExtra(std::string_view extra, const std::function<void(uint16_t id, std::string_view data)>& fn) {
  const auto* p = reinterpret_cast<const uint8_t*>(extra.data());
  size_t n = extra.size(), i = 0;
  while (n - i >= 4) {
    uint16_t id = uint16_t(get(p + i, 2));
    size_t len = size_t(get(p + i + 2, 2));
    if (len > n - i - 4) return false;
    fn(id, extra.substr(i + 4, len));
    i += len + 4;
  }
  return true;
}

namespace {

Err damaged(const ZipReader& zr, std::string_view why) {
  return errorf("%s: archivo ZIP dañado (%s)", shownText(zr.path), why);
}

Err readAt(File& f, uint64_t offset, void* buf, size_t n) {
  if (Err e = f.seek(int64_t(offset))) return e;
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    size_t got = 0;
    if (Err e = f.read(p, n, got)) return e;
    if (got == 0) return errorf("%s: fin de archivo inesperado", shownText(f.path()));
    p += got;
    n -= got;
  }
  return {};
}

// Sequential reads of a region of the file through a small buffer.
struct RegionReader {
  File& f;
  uint64_t pos, end;
  std::vector<uint8_t> buf;
  size_t bufPos = 0;

  RegionReader(File& file, uint64_t start, uint64_t stop) : f(file), pos(start), end(stop) {}
  uint64_t left() const { return end - pos + (buf.size() - bufPos); }
  // Copies n bytes into out; false when the region has fewer.
  bool take(uint8_t* out, size_t n, Err& err) {
    while (n > 0) {
      if (bufPos == buf.size()) {
        if (pos == end) return false;
        size_t chunk = size_t(std::min<uint64_t>(end - pos, 65536));
        buf.resize(chunk);
        bufPos = 0;
        if ((err = readAt(f, pos, buf.data(), chunk))) return false;
        pos += chunk;
      }
      size_t c = std::min(n, buf.size() - bufPos);
      std::memcpy(out, buf.data() + bufPos, c);
      bufPos += c;
      out += c;
      n -= c;
    }
    return true;
  }
  bool takeString(std::string& s, size_t n, Err& err) {
    s.assign(n, '\0');
    return take(reinterpret_cast<uint8_t*>(s.data()), n, err);
  }
};

// Applies the ZIP64 field of a central record and returns the other extra fields.
bool applyZip64(const std::string& extra, ZipEntry& e, bool needU, bool needC, bool needO, std::string& rest) {
  bool found = false, tooShort = false;
  rest.clear();
  bool whole = forEachExtra(extra, [&](uint16_t id, std::string_view data) {
    if (id == zip64ExtraID && !found) {
      found = true;
      size_t need = 8 * (needU + needC + needO);
      if (data.size() < need) {
        tooShort = true;
        return;
      }
      const auto* d = reinterpret_cast<const uint8_t*>(data.data());
      if (needU) e.uncompressedSize = get(d, 8), d += 8;
      if (needC) e.compressedSize = get(d, 8), d += 8;
      if (needO) e.offset = get(d, 8), d += 8;
    } else {
      put16(rest, id);
      put16(rest, data.size());
      rest += data;
    }
  });
  if (!whole || tooShort) return false;
  // A field marked 0xFFFFFFFF needs its ZIP64 value.
  return found || !(needU || needC || needO);
}

// What the end records say of the central directory.
struct CentralDirectory {
  uint64_t thisDisk = 0, cdDisk = 0, onDisk = 0, count = 0;
  uint64_t size = 0, offset = 0;
  uint64_t limit = 0;      // the central directory ends before this
  uint64_t endOffset = 0;  // where the end record starts
};

// The end record lies in the last 22 + 65,535 bytes (its comment at most that long).
Err readEndRecord(ZipReader& zr, CentralDirectory& cd) {
  size_t tailLen = size_t(std::min<uint64_t>(zr.size, endLen + max16));
  std::vector<uint8_t> tail(tailLen);
  uint64_t tailStart = zr.size - tailLen;
  if (Err e = readAt(zr.file, tailStart, tail.data(), tailLen)) return e;
  size_t endPos = SIZE_MAX;
  for (size_t i = tailLen - endLen + 1; i-- > 0;) {
    if (get(&tail[i], 4) == sigEnd && i + endLen + get(&tail[i + 20], 2) <= tailLen) {
      endPos = i;
      break;
    }
  }
  if (endPos == SIZE_MAX) return damaged(zr, "no es un archivo ZIP");
  const uint8_t* end = &tail[endPos];
  cd.endOffset = tailStart + endPos;
  cd.thisDisk = get(end + 4, 2), cd.cdDisk = get(end + 6, 2);
  cd.onDisk = get(end + 8, 2), cd.count = get(end + 10, 2);
  cd.size = get(end + 12, 4), cd.offset = get(end + 16, 4);
  cd.limit = cd.endOffset;
  return {};
}

// A ZIP64 end record, when its locator stands before the end record, holds the
// values the end record could not.
Err readZip64EndRecord(ZipReader& zr, CentralDirectory& cd) {
  if (cd.endOffset < locator64Len) return {};
  uint8_t loc[locator64Len];
  uint64_t locOffset = cd.endOffset - locator64Len;
  if (Err e = readAt(zr.file, locOffset, loc, sizeof loc)) return e;
  if (get(loc, 4) != sigLocator64) return {};
  uint64_t end64Offset = get(loc + 8, 8);
  if (get(loc + 4, 4) != 0 || get(loc + 16, 4) > 1) return damaged(zr, "archivo en varias partes");
  if (locOffset < end64Len || end64Offset > locOffset - end64Len) return damaged(zr, "registro ZIP64 fuera de sitio");
  uint8_t r[end64Len];
  if (Err e = readAt(zr.file, end64Offset, r, sizeof r)) return e;
  uint64_t recLen = get(r + 4, 8);
  if (get(r, 4) != sigEnd64 || recLen < end64Len - 12 || recLen > locOffset - end64Offset - 12)
    return damaged(zr, "registro ZIP64 no válido");
  if (cd.thisDisk == max16) cd.thisDisk = get(r + 16, 4);
  if (cd.cdDisk == max16) cd.cdDisk = get(r + 20, 4);
  if (cd.onDisk == max16) cd.onDisk = get(r + 24, 8);
  if (cd.count == max16) cd.count = get(r + 32, 8);
  if (cd.size == max32) cd.size = get(r + 40, 8);
  if (cd.offset == max32) cd.offset = get(r + 48, 8);
  cd.limit = end64Offset;
  return {};
}

Err checkCentralDirectory(ZipReader& zr, const CentralDirectory& cd) {
  if (cd.thisDisk != 0 || cd.cdDisk != 0 || cd.onDisk != cd.count) return damaged(zr, "archivo en varias partes");
  if (cd.offset > cd.limit || cd.size > cd.limit - cd.offset)
    return damaged(zr, "directorio central fuera del archivo");
  if (cd.count > cd.size / centralHeaderLen) return damaged(zr, "más entradas de las que caben");
  return {};
}

Err readCentralEntry(ZipReader& zr, RegionReader& rd, ZipEntry& e) {
  Err err;
  uint8_t h[centralHeaderLen];
  if (!rd.take(h, sizeof h, err)) return err ? err : damaged(zr, "directorio central incompleto");
  if (get(h, 4) != sigCentral) return damaged(zr, "firma de entrada incorrecta");
  e.versionMadeBy = uint16_t(get(h + 4, 2));
  e.versionNeeded = uint16_t(get(h + 6, 2));
  e.flags = uint16_t(get(h + 8, 2));
  e.method = uint16_t(get(h + 10, 2));
  e.modTime = uint16_t(get(h + 12, 2));
  e.modDate = uint16_t(get(h + 14, 2));
  e.crc32 = uint32_t(get(h + 16, 4));
  e.compressedSize = get(h + 20, 4);
  e.uncompressedSize = get(h + 24, 4);
  size_t nameLen = size_t(get(h + 28, 2)), extraLen = size_t(get(h + 30, 2)), commentLen = size_t(get(h + 32, 2));
  e.internalAttrs = uint16_t(get(h + 36, 2));
  e.externalAttrs = uint32_t(get(h + 38, 4));
  e.offset = get(h + 42, 4);
  std::string extra;
  if (uint64_t(nameLen) + extraLen + commentLen > rd.left()) return damaged(zr, "entrada más larga que el directorio");
  if (!rd.takeString(e.name, nameLen, err) || !rd.takeString(extra, extraLen, err) ||
      !rd.takeString(e.comment, commentLen, err))
    return err ? err : damaged(zr, "directorio central incompleto");
  if (!applyZip64(extra, e, e.uncompressedSize == max32, e.compressedSize == max32, e.offset == max32, e.extra))
    return damaged(zr, format("campo ZIP64 de %s", shownText(e.name)));
  if (e.offset > zr.dataEnd || localHeaderLen + uint64_t(nameLen) > zr.dataEnd - e.offset ||
      e.compressedSize > zr.dataEnd - e.offset - localHeaderLen - nameLen)
    return damaged(zr, format("%s fuera del archivo", shownText(e.name)));
  return {};
}

}  // namespace

Err openZip(const std::string& path, ZipReader& zr) {
  zr = ZipReader();
  zr.path = path;
  if (Err e = openRead(path, zr.file)) return e;
  int64_t size = 0;
  if (Err e = zr.file.size(size)) return e;
  zr.size = uint64_t(size);
  if (zr.size < endLen) return damaged(zr, "no es un archivo ZIP");
  CentralDirectory cd;
  if (Err e = readEndRecord(zr, cd)) return e;
  if (Err e = readZip64EndRecord(zr, cd)) return e;
  if (Err e = checkCentralDirectory(zr, cd)) return e;
  zr.dataEnd = cd.offset;

  RegionReader rd(zr.file, cd.offset, cd.offset + cd.size);
  // Room grows with the records actually read, not with what the end record claims.
  zr.entries.reserve(size_t(std::min<uint64_t>(cd.count, 4096)));
  for (uint64_t k = 0; k < cd.count; k++) {
    ZipEntry e;
    if (Err err = readCentralEntry(zr, rd, e)) return err;
    zr.entries.push_back(std::move(e));
  }
  return {};
}

Err openRaw(ZipReader& zr, const ZipEntry& e, ZipRawReader& r) {
  r = ZipRawReader();
  if (e.offset > zr.dataEnd || zr.dataEnd - e.offset < localHeaderLen)
    return damaged(zr, format("%s fuera del archivo", shownText(e.name)));
  uint8_t h[localHeaderLen];
  if (Err err = readAt(zr.file, e.offset, h, sizeof h)) return err;
  if (get(h, 4) != sigLocal) return damaged(zr, format("cabecera local de %s", shownText(e.name)));
  uint64_t start = e.offset + localHeaderLen + get(h + 26, 2) + get(h + 28, 2);
  if (start > zr.dataEnd || e.compressedSize > zr.dataEnd - start)
    return damaged(zr, format("%s fuera del archivo", shownText(e.name)));
  r.file = &zr.file;
  r.pos = start;
  r.remaining = e.compressedSize;
  return {};
}

Err ZipRawReader::read(void* buf, size_t n, size_t& got) {
  got = 0;
  if (!file) return newError("zip: entrada no abierta");
  if (remaining == 0 || n == 0) return {};
  size_t want = size_t(std::min<uint64_t>(n, remaining));
  if (Err e = file->seek(int64_t(pos))) return e;
  if (Err e = file->read(buf, want, got)) return e;
  if (got == 0) return errorf("%s: fin de archivo inesperado", shownText(file->path()));
  pos += got;
  remaining -= got;
  return {};
}

Err ZipRawReader::readFull(void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    size_t got = 0;
    if (Err e = read(p, n, got)) return e;
    if (got == 0) return wrapError("fin inesperado de los datos de la entrada", errEOF);
    p += got;
    n -= got;
  }
  return {};
}

}  // namespace arcadel
