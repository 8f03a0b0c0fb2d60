/*
 * Turns bytes into Base64 text, and the padded standard form back into bytes. Both public encoders
 * run the same encode routine with their own alphabet and padding choice, while base64Decode
 * accepts only text that base64Encode could have produced.
 */
#include "base64.h"

#include <cstdint>

namespace arcadel {

static const char stdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static const char urlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

static std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Without the uint8_t step, a negative char would spread its sign bits over the neighbouring
    // bytes. "Man" gives 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
    uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 | uint8_t(data[i + 2]);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) out += alphabet[v >> 6 & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::string base64Encode(std::string_view data) { return encode(data, stdAlphabet, true); }
std::string base64URLEncode(std::string_view data) { return encode(data, urlAlphabet, false); }

static int stdValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool base64Decode(std::string_view text, std::string& data) {
  data.clear();
  if (text.size() % 4 != 0) return false;
  data.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    size_t padding = 0;
    // Padding is recognised only in the last group; an "=" elsewhere reaches stdValue and is
    // refused, as is the second character of "T===".
    if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; k++) {
      // Padding places add zero bits. "TQ==" gives 0x4D0000 and yields "M"; "TR==" gives 0x4D1000
      // and fails the check below.
      int d = k < 4 - padding ? stdValue(text[i + k]) : 0;
      // Bytes of earlier groups may already be in data here, so its content counts only when the
      // result is true.
      if (d < 0) return false;
      v = v << 6 | uint32_t(d);
    }
    // The bits below the last full byte must be zero, or two texts would
    // decode to the same bytes.
    if ((padding == 1 && (v & 0xff) != 0) || (padding == 2 && (v & 0xffff) != 0)) return false;
    data += char(v >> 16);
    if (padding < 2) data += char(v >> 8 & 0xff);
    if (padding < 1) data += char(v & 0xff);
  }
  return true;
}

}  // namespace arcadel
