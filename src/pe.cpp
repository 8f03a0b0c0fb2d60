#include "pe.h"

#include "text.h"

namespace arcadel {

namespace {

uint32_t le32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}
uint16_t le16(std::string_view b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }
void put16(std::string& b, size_t at, uint16_t v) {
  b[at] = char(v & 0xFF);
  b[at + 1] = char(v >> 8);
}
void put32(std::string& b, size_t at, uint32_t v) {
  put16(b, at, uint16_t(v & 0xFFFF));
  put16(b, at + 2, uint16_t(v >> 16));
}

// Offsets inside the optional header, the same for 32- and 64-bit images.
constexpr size_t checksumOffset = 64;
constexpr size_t subsystemOffset = 68;

// Where the optional header starts, after checking the headers that lead to it.
Err optionalHeader(std::string_view image, size_t& at) {
  if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z') return newError("no es un programa de Windows (MZ)");
  size_t pe = le32(image, 0x3C);
  if (pe > image.size() || image.size() - pe < 24 || image.substr(pe, 4) != std::string_view("PE\0\0", 4))
    return newError("no es un programa de Windows (PE)");
  size_t optSize = le16(image, pe + 20);
  at = pe + 24;
  if (optSize < subsystemOffset + 2 || image.size() - at < optSize) return newError("cabecera PE incompleta");
  uint16_t magic = le16(image, at);
  if (magic != 0x10B && magic != 0x20B) return errorf("cabecera PE desconocida (0x%x)", magic);
  return {};
}

}  // namespace

Err peSubsystem(std::string_view image, uint16_t& subsystem) {
  size_t at = 0;
  if (Err e = optionalHeader(image, at)) return e;
  subsystem = le16(image, at + subsystemOffset);
  return {};
}

Err setPeSubsystem(std::string& image, uint16_t subsystem) {
  size_t at = 0;
  if (Err e = optionalHeader(image, at)) return e;
  put16(image, at + subsystemOffset, subsystem);
  if (le32(image, at + checksumOffset) != 0) put32(image, at + checksumOffset, peChecksum(image));
  return {};
}

uint32_t peChecksum(std::string_view image) {
  size_t at = 0;
  size_t skip = optionalHeader(image, at) ? std::string_view::npos : at + checksumOffset;
  uint64_t sum = 0;
  for (size_t i = 0; i < image.size(); i += 2) {
    if (i == skip || i == skip + 2) continue;
    uint16_t word = uint8_t(image[i]) | (i + 1 < image.size() ? uint8_t(image[i + 1]) << 8 : 0);
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return uint32_t(sum) + uint32_t(image.size());
}

}  // namespace arcadel
