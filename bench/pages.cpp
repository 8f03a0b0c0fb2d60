// Benchmark helper: writes files laid out like a SQL Server backup of a
// clinic's database, 8 KiB pages in the server's own format (a 96-byte page
// header, rows from the top, the slot array from the bottom), so that deflate
// meets what it meets in a real .bak:
//
//   pages realistic FILE MIB    patients and appointments (fixed columns, a
//                               random rowguid per row, UTF-16 names and notes),
//                               index pages (ordered keys, and rowguids), LOB
//                               pages of images and documents (random), empty
//                               pages; zlib level 6 makes 34.6 % of it
//   pages sparse FILE MIB       a database mostly allocated but empty: four
//                               pages in five are zeros, the rest as above
//   pages noise FILE MIB        what does not compress (a backup made WITH
//                               COMPRESSION, encrypted documents)
//
// The same arguments always give the same bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fs.h"

using namespace arcadel;

namespace {

constexpr size_t pageSize = 8192;
constexpr size_t headerSize = 96;

const char* const givenNames[] = {"María",  "José",  "Lucía", "Antonio", "Carmen", "Manuel", "Pilar",  "Íñigo",
                                  "Begoña", "Jesús", "Rocío", "Álvaro",  "Nuria",  "Sergio", "Ainhoa", "Raúl"};
const char* const surnames[] = {"García", "Fernández", "López",   "Martínez", "Sánchez",   "Pérez", "Gómez",
                                "Núñez",  "Muñoz",     "Jiménez", "Ruiz",     "Hernández", "Díaz",  "Álvarez"};
const char* const treatments[] = {"Empaste",    "Endodoncia", "Limpieza bucal", "Revisión", "Extracción",
                                  "Ortodoncia", "Implante",   "Blanqueamiento", "Corona",   "Radiografía"};
const char* const noteWords[] = {"paciente",  "refiere", "dolor",       "molar",     "inferior", "derecho",
                                 "izquierdo", "sin",     "alergias",    "conocidas", "control",  "en",
                                 "seis",      "meses",   "presupuesto", "aceptado",  "pieza",    "sensibilidad",
                                 "al",        "frío",    "anestesia"};

struct Gen {
  std::mt19937_64 rng;
  uint32_t pageNo = 0;
  uint32_t rowId = 1;
  uint64_t lsn = 0x0000002A00000100ull;

  explicit Gen(uint64_t seed) : rng(seed) {}

  uint64_t next() { return rng(); }
  uint32_t below(uint32_t n) { return uint32_t(next() % n); }

  // The page header: type, object, neighbours, slot count, free space, LSN, torn bits.
  void header(std::string& page, uint8_t type, uint32_t objectId, uint16_t slots, uint16_t freeData) {
    uint8_t* h = reinterpret_cast<uint8_t*>(page.data());
    h[0] = 1;
    h[1] = type;
    h[3] = type == 2 ? 1 : 0;  // level
    put(h + 4, 0x8000 | (type == 1 ? 0x200 : 0), 2);
    put(h + 6, type == 1 ? 1 : 2, 2);  // index id
    put(h + 8, pageNo - 1, 4), put(h + 12, 1, 2);
    put(h + 16, pageNo + 1, 4), put(h + 20, 1, 2);
    put(h + 22, slots, 2);
    put(h + 24, objectId, 4);
    put(h + 28, pageSize - freeData - 2 * slots, 2);
    put(h + 30, freeData, 2);
    put(h + 32, pageNo, 4), put(h + 36, 1, 2);
    lsn += 1 + below(40);
    put(h + 40, lsn, 8), put(h + 48, below(8), 2);
    put(h + 60, next(), 4);  // the page checksum
  }

  static void put(uint8_t* p, uint64_t v, int n) {
    for (int i = 0; i < n; i++) p[i] = uint8_t(v >> (8 * i));
  }

  // UTF-8 text as SQL Server's nvarchar holds it: UTF-16LE.
  static std::string utf16(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
      unsigned c = uint8_t(s[i]);
      unsigned cp = c;
      size_t len = 1;
      if (c >= 0xC0 && i + 1 < s.size()) cp = ((c & 0x1F) << 6) | (uint8_t(s[i + 1]) & 0x3F), len = 2;
      out += char(cp & 0xFF);
      out += char(cp >> 8);
      i += len;
    }
    return out;
  }

  // One row in SQL Server's FixedVar format: status bytes, the end of the fixed
  // part, the fixed columns, the column count and null bitmap, the variable
  // columns' end offsets and their data.
  static std::string row(const std::string& fixed, const std::vector<std::string>& vars, int columns) {
    std::string r;
    r += char(0x30), r += char(0);
    uint16_t fixedEnd = uint16_t(4 + fixed.size());
    r += char(fixedEnd & 0xFF), r += char(fixedEnd >> 8);
    r += fixed;
    r += char(columns & 0xFF), r += char(columns >> 8);
    r += std::string(size_t((columns + 7) / 8), '\0');
    r += char(vars.size() & 0xFF), r += char(vars.size() >> 8);
    size_t end = r.size() + 2 * vars.size();
    for (const std::string& v : vars) {
      end += v.size();
      r += char(end & 0xFF), r += char((end >> 8) & 0xFF);
    }
    for (const std::string& v : vars) r += v;
    return r;
  }

  std::string bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i += 8) {
      uint64_t r = next();
      std::memcpy(&s[i], &r, std::min<size_t>(8, n - i));
    }
    return s;
  }

  std::string le(uint64_t v, int n) {
    std::string s(size_t(n), '\0');
    put(reinterpret_cast<uint8_t*>(s.data()), v, n);
    return s;
  }

  std::string patient() {
    uint32_t id = rowId++;
    std::string fixed = le(id, 4) + bytes(16) /* rowguid */ + le(20000 + below(30000), 4) + le(0, 4) /* birth */ +
                        le(below(2), 1) + le(1, 1);
    std::string phone = "6" + std::to_string(10000000 + below(89999999));
    std::string given = givenNames[below(16)], first = surnames[below(14)], second = surnames[below(14)];
    std::string mail = given.substr(0, 1) + first + std::to_string(below(100)) + "@correo.es";
    std::string street = "Calle " + std::string(surnames[below(14)]) + " " + std::to_string(1 + below(120));
    return row(fixed, {utf16(given), utf16(first), utf16(second), phone, utf16(mail), utf16(street)}, 11);
  }

  std::string appointment() {
    uint32_t id = rowId++;
    std::string fixed = le(id, 4) + le(1 + below(40000), 4) + bytes(16) + le(43000 + below(3000), 4) +
                        le(uint64_t(below(12 * 3600) + 8 * 3600) * 300, 4) + le(15 * (1 + below(6)), 2) +
                        le(uint64_t(below(90000)) * 100, 8);
    std::string notes;
    if (below(3) == 0)
      for (uint32_t n = 3 + below(14); n > 0; n--) notes += std::string(noteWords[below(21)]) + (n > 1 ? " " : ".");
    return row(fixed, {utf16(treatments[below(10)]), utf16(notes)}, 8);
  }

  // A data page: rows from the header on, a slot for each at the end.
  void dataPage(std::string& page, bool patients) {
    page.assign(pageSize, '\0');
    size_t at = headerSize;
    std::vector<uint16_t> slots;
    for (;;) {
      std::string r = patients ? patient() : appointment();
      if (at + r.size() + 2 * (slots.size() + 1) > pageSize) break;
      std::memcpy(&page[at], r.data(), r.size());
      slots.push_back(uint16_t(at));
      at += r.size();
    }
    for (size_t i = 0; i < slots.size(); i++)
      put(reinterpret_cast<uint8_t*>(&page[pageSize - 2 * (i + 1)]), slots[i], 2);
    header(page, 1, patients ? 245575913 : 277576027, uint16_t(slots.size()), uint16_t(at));
  }

  // An index page: ordered keys with child pages, or rowguids with their row's key.
  void indexPage(std::string& page, bool byGuid) {
    page.assign(pageSize, '\0');
    size_t at = headerSize;
    std::vector<uint16_t> slots;
    uint32_t key = rowId + below(1000);
    for (;;) {
      std::string r = std::string(1, char(0x16));
      if (byGuid) r += bytes(16) + le(below(500000), 4);
      else r += le(key += 1 + below(3), 4);
      r += le(pageNo + below(5000), 4) + le(1, 2);
      if (at + r.size() + 2 * (slots.size() + 1) > pageSize) break;
      std::memcpy(&page[at], r.data(), r.size());
      slots.push_back(uint16_t(at));
      at += r.size();
    }
    for (size_t i = 0; i < slots.size(); i++)
      put(reinterpret_cast<uint8_t*>(&page[pageSize - 2 * (i + 1)]), slots[i], 2);
    header(page, 2, byGuid ? 309576141 : 245575913, uint16_t(slots.size()), uint16_t(at));
  }

  // A page of a large object (an X-ray, a scanned consent form): random after its header.
  void lobPage(std::string& page) {
    page = std::string(headerSize, '\0') + bytes(pageSize - headerSize);
    header(page, 3, 341576255, 1, uint16_t(pageSize - 2));
  }

  void page(const std::string& kind, std::string& page) {
    pageNo++;
    if (kind == "noise") {
      page = bytes(pageSize);
      return;
    }
    uint32_t k = below(1000);
    if (kind == "sparse") {
      if (k < 800) page.assign(pageSize, '\0');
      else dataPage(page, k < 900);
      return;
    }
    if (k < 180) dataPage(page, true);
    else if (k < 520) dataPage(page, false);
    else if (k < 620) indexPage(page, false);
    else if (k < 670) indexPage(page, true);
    else if (k < 725) lobPage(page);
    else page.assign(pageSize, '\0');
  }
};

int fail(const Err& e) {
  std::fprintf(stderr, "error: %s\n", e.text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string kind = argc == 4 ? argv[1] : "";
  if (kind != "realistic" && kind != "sparse" && kind != "noise") {
    std::fprintf(stderr, "usage: pages realistic|sparse|noise FILE MIB\n");
    return 2;
  }
  long mib = std::atol(argv[3]);
  File f;
  if (Err e = createFile(argv[2], f)) return fail(e);
  Gen gen(kind == "realistic" ? 2026 : kind == "sparse" ? 2027 : 2028);
  std::string chunk, page;
  for (uint64_t p = 0, pages = uint64_t(mib) * (1 << 20) / pageSize; p < pages; p++) {
    gen.page(kind, page);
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
