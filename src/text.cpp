/*
 * Decodes, converts, measures, escapes, wraps and formats UTF-8 text. The code point functions
 * walk a string with decodeRune and advance by the length it reports, which is at least 1, so
 * broken input cannot stall them; U+FFFD with length 1 marks an invalid byte. formatArgs reads
 * each directive through a cursor, turns the argument into text by its verb and pads the result.
 * The line breakers measure in code points but cut at byte offsets that fall between them. No
 * state is kept between calls.
 */
#include "text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace arcadel {

// The caller must make sure that i is below s.size(), because the first byte is read unchecked.
// For example E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC with len 3.
char32_t decodeRune(std::string_view s, size_t i, size_t* len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  size_t n = s.size() - i;
  unsigned char c0 = b(0);
  *len = 1;
  if (c0 < 0x80) return c0;
  // The bound is tested before the byte is read, so a sequence cut off by the end of the text
  // counts as invalid.
  auto cont = [&](size_t k) { return k < n && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only start an overlong form of a code point below
  // 0x80.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return 0xFFFD;
    *len = 2;
    return ((c0 & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0xFFFD;
    char32_t r = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Refuses overlong forms and UTF-16 surrogates. len is still 1 here, so the caller resumes at
    // the very next byte.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
    *len = 3;
    return r;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0xFFFD;
    char32_t r = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    // A first byte of F0 can still give an overlong form, and F4 a value above U+10FFFF; both are
    // only seen once the value is put together.
    if (r < 0x10000 || r > 0x10FFFF) return 0xFFFD;
    *len = 4;
    return r;
  }
  return 0xFFFD;
}

// Tells a real U+FFFD in the text from the marker of an invalid byte.
static bool invalidAt(std::string_view s, size_t i, char32_t r, size_t len) { return r == 0xFFFD && len == 1; }

// Surrogates and values above U+10FFFF are replaced by U+FFFD first, so the bytes added are valid
// UTF-8 for every r. U+00E9 gives C3 (0xC0 | 3) and A9 (0x80 | 0x29).
void appendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0, len; i < s.size(); i += len, n++) decodeRune(s, i, &len);
  return n;
}

bool validUTF8(std::string_view s) {
  size_t len = 0;
  for (size_t i = 0; i < s.size(); i += len) {
    // Decoded first: the length is only known afterwards.
    char32_t r = decodeRune(s, i, &len);
    if (invalidAt(s, i, r, len)) return false;
  }
  return true;
}

// The zero-width space U+200B is not in the set, so trimSpace keeps it.
static bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

std::string utf16leBytes(std::string_view s) {
  std::string out;
  // Two bytes per input byte is the upper bound: one to three UTF-8 bytes become one unit, four
  // become two units.
  out.reserve(2 * s.size());
  auto unit = [&](char32_t u) {
    out += char(u & 0xFF);
    out += char((u >> 8) & 0xFF);
  };
  for (size_t i = 0, len; i < s.size(); i += len) {
    char32_t r = decodeRune(s, i, &len);
    if (r > 0xFFFF) {
      // Surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper ten bits give D83D and whose
      // lower ten bits give DE00.
      r -= 0x10000;
      unit(0xD800 + (r >> 10));
      unit(0xDC00 + (r & 0x3FF));
    } else {
      unit(r);
    }
  }
  return out;
}

std::string trimSpace(std::string_view s) {
  size_t start = 0, end = s.size();
  while (start < end) {
    size_t len;
    char32_t r = decodeRune(s, start, &len);
    if (!isSpaceRune(r) || invalidAt(s, start, r, len)) break;
    start += len;
  }
  while (end > start) {
    // Step back to the start of the last code point.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) k--;
    size_t len = 0;
    char32_t r = decodeRune(s, k, &len);
    // The decoded code point must reach exactly to end; otherwise the last byte is a stray one and
    // trimming stops. With C2 A0 at the end, k steps back to C2, len is 2 and both bytes go.
    if (k + len != end || !isSpaceRune(r) || invalidAt(s, k, r, len)) break;
    end = k;
  }
  return std::string(s.substr(start, end - start));
}

// Simple one-to-one case mapping for the scripts a clinic's texts use
// (Latin, Greek, Cyrillic); other code points are left as they are.
static char32_t lowerRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r < 0x80) return r;
  // U+00D7 is the multiplication sign, which sits among the capital letters but has no lower case.
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;
  // In these blocks capital and small letter alternate. Here the capital is even; from U+0139 to
  // U+0148 and from U+0179 on it is odd, hence the separate ranges.
  if (r >= 0x100 && r <= 0x137 && r % 2 == 0) return r + 1;
  if (r >= 0x139 && r <= 0x148 && r % 2 == 1) return r + 1;
  if (r >= 0x14A && r <= 0x177 && r % 2 == 0) return r + 1;
  if (r == 0x178) return 0xFF;
  if (r >= 0x179 && r <= 0x17E && r % 2 == 1) return r + 1;
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  return r;
}

static char32_t upperRune(char32_t r) {
  if (r >= 'a' && r <= 'z') return r - 32;
  if (r < 0x80) return r;
  // Starts at U+00E0, so U+00DF (sharp s) stays as it is: its usual capital form is two letters,
  // which a one-to-one mapping cannot give. U+00F7 is the division sign.
  if (r >= 0xE0 && r <= 0xFE && r != 0xF7) return r - 32;
  if (r == 0xFF) return 0x178;
  if (r >= 0x101 && r <= 0x138 && r % 2 == 1 && r != 0x131 && r != 0x138) return r - 1;
  if (r >= 0x13A && r <= 0x148 && r % 2 == 0) return r - 1;
  if (r >= 0x14B && r <= 0x177 && r % 2 == 1) return r - 1;
  if (r >= 0x17A && r <= 0x17E && r % 2 == 0) return r - 1;
  // U+03C2, the final sigma, is kept, as lowerRune never produces it: U+03A3 maps to U+03C3 and
  // back.
  if (r >= 0x3B1 && r <= 0x3CB && r != 0x3C2) return r - 32;
  if (r >= 0x430 && r <= 0x44F) return r - 32;
  if (r >= 0x450 && r <= 0x45F) return r - 80;
  return r;
}

template <class F>
static std::string mapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0, len; i < s.size(); i += len) {
    char32_t r = decodeRune(s, i, &len);
    // An invalid byte is copied as it stands; passing it through appendRune would turn it into the
    // three bytes of U+FFFD and make different inputs equal.
    if (invalidAt(s, i, r, len)) out += s[i];
    else appendRune(out, f(r));
  }
  return out;
}

std::string toLower(std::string_view s) { return mapRunes(s, lowerRune); }
std::string toUpper(std::string_view s) { return mapRunes(s, upperRune); }

// Compares lower-case copies, so letters outside the scripts lowerRune maps must match exactly.
bool equalFold(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Gives one part more than there are separators, empty ones included: "a,,b" at "," gives "a", ""
// and "b", and an empty text gives one empty part.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t k = s.find(sep, start);
    // An empty separator would be found at start again and again without moving on, so the whole
    // text is returned as one part.
    if (k == std::string_view::npos || sep.empty()) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, k - start));
    start = k + sep.size();
  }
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  // The size is compared first because the subtraction is unsigned and would wrap for a text
  // shorter than p.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// Code points that Go's strconv treats as not printable: controls, spaces
// other than U+0020, format characters, separators, private use and
// non-characters.
static bool printableRune(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0)) return false;
  if (r < 0x7F) return true;
  switch (r) {
    case 0xAD:
    case 0x61C:
    case 0x6DD:
    case 0x70F:
    case 0x180E:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
    case 0x110BD:
    case 0xE0001: return false;
  }
  if ((r >= 0x600 && r <= 0x605) || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || (r >= 0xD800 && r <= 0xF8FF) || (r >= 0xFDD0 && r <= 0xFDEF) ||
      (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0x1D173 && r <= 0x1D17A) || (r >= 0xE0020 && r <= 0xE007F) || r >= 0xF0000)
    return false;
  // The last two code points of every plane are non-characters; the mask drops the plane, so
  // U+1FFFE is caught like U+FFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

std::string quote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0, len; i < s.size(); i += len) {
    char32_t r = decodeRune(s, i, &len);
    // Tested before anything else, so a broken byte shows its own value, while a real U+FFFD in
    // the text is printable and kept.
    if (invalidAt(s, i, r, len)) {
      unsigned char c = s[i];
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      continue;
    }
    // Both are printable, so they must be escaped before the printable test lets them through.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += char(r);
      continue;
    }
    if (printableRune(r)) {
      appendRune(out, r);
      continue;
    }
    // Each continue goes on with the loop over the text, not with the switch; what falls out of
    // the switch gets a numeric escape.
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
    }
    if (r < ' ' || r == 0x7F) {
      out += "\\x";
      out += hex[r >> 4];
      out += hex[r & 15];
    } else if (r < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out += hex[(r >> sh) & 15];
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out += hex[(r >> sh) & 15];
    }
  }
  out += '"';
  return out;
}

std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  // Counted in code points, not bytes, so a column with accented letters stays aligned; the test
  // before the subtraction keeps it from wrapping.
  size_t n = runeCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string padLeft(std::string_view s, size_t width) {
  size_t n = runeCount(s);
  std::string out;
  if (n < width) out.append(width - n, ' ');
  out += s;
  return out;
}

static std::string fixedFloat(double v, int precision) {
  // The largest double has 309 digits before the point; with the sign and the point, 89 decimals
  // still fit in the worst case. std::to_chars ignores the locale, so the decimal mark is a point.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
  return std::string(buf, res.ptr);
}

std::string mb(int64_t bytes) {
  double m = double(bytes) / 1048576.0;
  // The unit is chosen before rounding: 15,728,640,000 bytes are 15000 MB and show as "14.6 GB",
  // while 9999.97 MB still shows as "10000.0 MB".
  if (m >= 10000 || m <= -10000) return fixedFloat(m / 1024, 1) + " GB";
  return fixedFloat(m, 1) + " MB";
}
std::string mb(uint64_t bytes) {
  double m = double(bytes) / 1048576.0;
  if (m >= 10000) return fixedFloat(m / 1024, 1) + " GB";
  return fixedFloat(m, 1) + " MB";
}

std::string shortestFloat(double v) {
  char buf[64];
  double a = std::fabs(v);
  // Zero is excluded because it is below 1e-6 yet has to be written as "0". Within these limits
  // the fixed form fits the buffer.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    // "1e-07" becomes "1e-7", as JSON encoders write it.
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

namespace {

// The flags, width and precision of one %-directive.
struct Directive {
  bool minus = false, zero = false, plus = false, space = false;
  int width = -1, precision = -1;
};

std::string pad(std::string s, const Directive& dir, bool numeric) {
  if (dir.width < 0) return s;
  size_t w = size_t(dir.width);
  // Left alignment is settled first, so "-" overrides "0": zeros after a number would change its
  // value.
  if (dir.minus) return padRight(s, w);
  size_t n = runeCount(s);
  if (n >= w) return s;
  // Zeros go between sign and digits: -42 with %05d has n = 3, so two zeros follow the sign and
  // give "-0042".
  if (dir.zero && numeric) {
    size_t signLen = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.substr(0, signLen) + std::string(w - n, '0') + s.substr(signLen);
  }
  return padLeft(s, w);
}

std::string intText(const FmtArg& a, int base, const Directive& dir) {
  // Room for 64 binary digits and a sign, more than bases 10 and 16 need.
  char buf[80];
  std::to_chars_result r;
  if (a.kind == FmtArg::Uint) r = std::to_chars(buf, buf + sizeof buf, a.u, base);
  else r = std::to_chars(buf, buf + sizeof buf, a.i, base);
  std::string s(buf, r.ptr);
  if (dir.plus && s[0] != '-') s = "+" + s;
  return s;
}

std::string valueText(const FmtArg& a) {
  switch (a.kind) {
    case FmtArg::Str: return a.s;
    case FmtArg::Int: return std::to_string(a.i);
    case FmtArg::Uint: return std::to_string(a.u);
    case FmtArg::Float: return shortestFloat(a.f);
    case FmtArg::Bool: return a.b ? "true" : "false";
    case FmtArg::Error: return a.nilError ? "<nil>" : a.s;
    case FmtArg::List: return "[" + join(a.list, " ") + "]";
  }
  return "";
}

}  // namespace

namespace {

// Where the formatting stands in the format and in the arguments.
struct FormatCursor {
  std::string_view fmt;
  const std::vector<FmtArg>& args;
  size_t i = 0;
  // Zero-based index of the next argument. It may run past the end of args, so it has to be
  // checked before each use.
  size_t argNum = 0;
  bool more() const { return i < fmt.size(); }
};

// A leading 0 is taken here as a flag and never reaches the width: "%05d" sets zero and then reads
// width 5.
void readFlags(FormatCursor& c, Directive& dir) {
  for (; c.more(); c.i++) {
    char f = c.fmt[c.i];
    if (f == '-') dir.minus = true;
    else if (f == '0') dir.zero = true;
    else if (f == '+') dir.plus = true;
    else if (f == ' ') dir.space = true;
    else break;
  }
}

// An explicit argument index, "[n]".
void readIndex(FormatCursor& c) {
  if (!c.more() || c.fmt[c.i] != '[') return;
  size_t close = c.fmt.find(']', c.i);
  if (close == std::string_view::npos) return;
  // Stays 0 when the brackets hold no usable number, and argNum is then left alone though the
  // brackets are skipped. "[2]" sets argNum to 1, and later directives go on from there.
  int n = 0;
  std::from_chars(c.fmt.data() + c.i + 1, c.fmt.data() + close, n);
  if (n >= 1) c.argNum = size_t(n - 1);
  c.i = close + 1;
}

// A width or precision: digits, or "*" for the next argument.
void readNumber(FormatCursor& c, int& target) {
  if (c.more() && c.fmt[c.i] == '*') {
    // Only the signed field is read, so the argument must be a signed integer. When it is missing,
    // target keeps its value, but the argument still counts as used.
    if (c.argNum < c.args.size()) target = int(c.args[c.argNum].i);
    c.argNum++;
    c.i++;
    return;
  }
  size_t start = c.i;
  while (c.more() && c.fmt[c.i] >= '0' && c.fmt[c.i] <= '9') c.i++;
  // Without digits target stays untouched, which lets -1 mean that no width was given.
  if (c.i > start) std::from_chars(c.fmt.data() + start, c.fmt.data() + c.i, target);
}

Directive readDirective(FormatCursor& c) {
  Directive dir;
  readFlags(c, dir);
  readIndex(c);
  readNumber(c, dir.width);
  if (c.more() && c.fmt[c.i] == '.') {
    c.i++;
    // A point with no digits after it means precision 0, not the default.
    dir.precision = 0;
    readNumber(c, dir.precision);
  }
  // An index may stand before the width and again before the verb: "%[2]*[1]d" takes the width
  // from the second argument and prints the first.
  readIndex(c);
  return dir;
}

bool isInteger(const FmtArg& a) { return a.kind == FmtArg::Int || a.kind == FmtArg::Uint; }

// numeric is set for integers only, so the text given for any other kind is padded with blanks
// even under the "0" flag.
std::string decimalText(const FmtArg& a, const Directive& dir, bool& numeric) {
  if (isInteger(a)) {
    numeric = true;
    return intText(a, 10, dir);
  }
  if (a.kind == FmtArg::Float) return std::string("%!d(float64=") + shortestFloat(a.f) + ")";
  return valueText(a);
}

std::string hexText(const FmtArg& a, const Directive& dir, bool upper) {
  std::string text;
  if (isInteger(a)) {
    text = intText(a, 16, dir);
  } else {
    static const char hex[] = "0123456789abcdef";
    // The unsigned type matters: a byte from 0x80 up in a signed char would give a negative table
    // index.
    for (unsigned char ch : valueText(a)) {
      text += hex[ch >> 4];
      text += hex[ch & 15];
    }
  }
  return upper ? toUpper(text) : text;
}

std::string floatText(const FmtArg& a, const Directive& dir) {
  double v = a.kind == FmtArg::Float ? a.f : a.kind == FmtArg::Int ? double(a.i) : double(a.u);
  std::string text = fixedFloat(v, dir.precision < 0 ? 6 : dir.precision);
  if (dir.plus && text[0] != '-') text = "+" + text;
  return text;
}

// %.Ns keeps at most N code points.
std::string firstCodePoints(std::string text, int n) {
  // Moves by whole code points, so the cut never splits a UTF-8 sequence; a text with fewer than n
  // is returned whole.
  size_t pos = 0;
  for (int k = 0; k < n && pos < text.size(); k++) {
    size_t len;
    decodeRune(text, pos, &len);
    pos += len;
  }
  text.resize(pos);
  return text;
}

// numeric tells pad whether zero padding may apply. %w gives the same text as %v here; keeping the
// cause is left to errorf. An unknown verb stays visible, as in "%!z(5)".
std::string verbText(char verb, const FmtArg& a, const Directive& dir, bool& numeric) {
  numeric = false;
  switch (verb) {
    case 'd': return decimalText(a, dir, numeric);
    case 'x':
    case 'X': numeric = true; return hexText(a, dir, verb == 'X');
    case 'f':
    case 'F': numeric = true; return floatText(a, dir);
    case 'q': return quote(valueText(a));
    case 's':
    case 'v':
    case 'w':
      numeric = isInteger(a) || a.kind == FmtArg::Float;
      if (verb == 's' && dir.precision >= 0) return firstCodePoints(valueText(a), dir.precision);
      return valueText(a);
    default: return std::string("%!") + verb + "(" + valueText(a) + ")";
  }
}

}  // namespace

std::string formatArgs(std::string_view fmt, const std::vector<FmtArg>& args) {
  std::string out;
  FormatCursor c{fmt, args};
  while (c.more()) {
    char ch = fmt[c.i++];
    if (ch != '%') {
      out += ch;
      continue;
    }
    Directive dir = readDirective(c);
    if (!c.more()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[c.i++];
    // Handled before the argument check, since "%%" uses no argument and must work with none
    // given.
    if (verb == '%') {
      out += '%';
      continue;
    }
    // A missing argument leaves a mark in the text instead of failing; surplus arguments are
    // ignored.
    if (c.argNum >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    bool numeric = false;
    std::string text = verbText(verb, args[c.argNum++], dir, numeric);
    out += pad(text, dir, numeric);
  }
  return out;
}

namespace {

// The length in bytes of the longest start of word of at most room code
// points that ends after a path separator; 0 when there is none.
size_t separatorCut(std::string_view word, size_t room) {
  size_t i = 0, cut = 0;
  for (size_t n = 0; n < room && i < word.size(); n++) {
    size_t len = 1;
    decodeRune(word, i, &len);
    i += len;
    // Both separators are ASCII and cannot occur inside a longer UTF-8 sequence, so testing the
    // first byte is enough. With room 9, "C:\data\file" is cut at 8, after the second separator.
    if (word[i - len] == '\\' || word[i - len] == '/') cut = i;
  }
  return cut;
}

// The first piece of a word too long for a line: after its last separator
// within width, else width code points.
size_t longWordCut(std::string_view word, size_t width) {
  // width must be at least 1: a cut of 0 would leave the word unchanged and the callers' loops
  // would never end.
  if (size_t cut = separatorCut(word, width)) return cut;
  size_t i = 0;
  for (size_t n = 0; n < width && i < word.size(); n++) {
    size_t len = 1;
    decodeRune(word, i, &len);
    i += len;
  }
  return i;
}

}  // namespace

std::vector<std::string> splitWords(std::string_view text) {
  // These are all ASCII, so a byte scan cannot hit the middle of a character; a no-break space
  // stays part of its word.
  auto isBlankByte = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    if (isBlankByte(text[i])) {
      i++;
      continue;
    }
    size_t end = i;
    while (end < text.size() && !isBlankByte(text[end])) end++;
    words.emplace_back(text.substr(i, end - i));
    i = end;
  }
  return words;
}

namespace {

// wrapWords with a width of its own for the first line.
std::vector<std::string> wrapWordsFrom(std::string_view text, size_t first, size_t rest) {
  // A width of 0 would keep longWordCut from making progress.
  if (first == 0) first = 1;
  if (rest == 0) rest = 1;
  std::vector<std::string> lines;
  std::string line;
  // Evaluated anew at each use, because the limit changes from first to rest once a line has been
  // stored.
  auto width = [&] { return lines.empty() ? first : rest; };
  for (const std::string& whole : splitWords(text)) {
    std::string_view word = whole;
    // The 1 is the blank between them: "aa" and "bbb" take 2 + 1 + 3 = 6 and share a line of width
    // 6.
    if (!line.empty() && runeCount(line) + 1 + runeCount(word) <= width()) {
      line += " ";
      line += word;
      continue;
    }
    // A word too long for any line starts where the line has room for a piece of it.
    if (!line.empty() && runeCount(word) > rest && runeCount(line) + 1 < width()) {
      if (size_t cut = separatorCut(word, width() - runeCount(line) - 1)) {
        line += " ";
        line += word.substr(0, cut);
        word.remove_prefix(cut);
      }
    }
    if (!line.empty()) lines.push_back(std::move(line));
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    line.clear();
    while (runeCount(word) > width()) {
      size_t cut = longWordCut(word, width());
      lines.emplace_back(word.substr(0, cut));
      word.remove_prefix(cut);
    }
    line = std::string(word);
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

}  // namespace

std::vector<std::string> wrapWords(std::string_view text, size_t width) { return wrapWordsFrom(text, width, width); }

namespace {

// One line too wide: its words (with the blanks before each, kept while they
// stay on one line) into lines of at most width code points.
std::string fitLine(std::string_view body, size_t width) {
  // The caller must pass a body with a non-blank character and an indent at least 13 below width;
  // otherwise the unsigned subtractions below could wrap.
  size_t lead = body.find_first_not_of(' ');
  size_t cont = lead + 2;
  std::string out(lead, ' '), line;
  size_t used = lead;  // code points on the output line so far
  size_t i = lead;
  // Moves the pending line to out and opens the next one. used includes the indent although line
  // does not, so the two must be reset together.
  auto breakLine = [&] {
    out += line + "\n" + std::string(cont, ' ');
    line.clear();
    used = cont;
  };
  while (i < body.size()) {
    size_t wordStart = body.find_first_not_of(' ', i);
    if (wordStart == std::string_view::npos) break;
    size_t wordEnd = body.find(' ', wordStart);
    if (wordEnd == std::string_view::npos) wordEnd = body.size();
    std::string_view gap = body.substr(i, wordStart - i);
    std::string_view word = body.substr(wordStart, wordEnd - wordStart);
    i = wordEnd;
    bool first = line.empty();
    // The original gap is kept only when the word stays on this line; at a break it is dropped in
    // favour of the indent.
    if (!first && used + runeCount(gap) + runeCount(word) <= width) {
      line += gap;
      line += word;
      used += runeCount(gap) + runeCount(word);
      continue;
    }
    // A word too long for any line: a piece of it where there is room, cut
    // after a path separator, then pieces of whole lines.
    if (runeCount(word) > width - cont) {
      if (!first && used + 1 < width) {
        if (size_t cut = separatorCut(word, width - used - 1)) {
          line += " ";
          line += word.substr(0, cut);
          word.remove_prefix(cut);
        }
      }
      if (!line.empty()) breakLine();
      // The limit is width - used, not width - cont, because a word that opens the first line has
      // only the smaller indent before it.
      while (runeCount(word) > width - used) {
        size_t cut = longWordCut(word, width - used);
        line += word.substr(0, cut);
        word.remove_prefix(cut);
        breakLine();
      }
    } else if (!first) {
      breakLine();
    }
    line += word;
    used += runeCount(word);
  }
  return out + line;
}

}  // namespace

std::string fitLines(std::string_view text, size_t width) {
  std::string out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    bool ended = end != std::string_view::npos;
    std::string_view line = text.substr(0, ended ? end : text.size());
    text.remove_prefix(ended ? end + 1 : text.size());
    std::string_view body = line;
    bool cr = !body.empty() && body.back() == '\r';
    // The carriage return is set aside so that it neither counts towards the width nor sticks to
    // the last word.
    if (cr) body.remove_suffix(1);
    size_t lead = body.find_first_not_of(' ');
    // Blank lines and deeply indented ones stay as they are, even if too wide. At width 79 an
    // indent of 66 is still re-flowed, one of 67 is not.
    if (runeCount(body) <= width || lead == std::string_view::npos || lead + 12 >= width) out += line;
    else out += fitLine(body, width) + (cr ? "\r" : "");
    if (ended) out += "\n";
  }
  return out;
}

std::string hexLower(const void* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string shownText(std::string_view s) {
  // The empty test comes first because front and back need at least one character.
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return quote(s);
  for (size_t i = 0, len; i < s.size(); i += len) {
    char32_t r = decodeRune(s, i, &len);
    if (invalidAt(s, i, r, len) || !printableRune(r)) return quote(s);
  }
  return std::string(s);
}

// label is passed as an argument, not as part of the format, so a percent sign in it is printed as
// it is.
std::string ofN(const std::string& label, int64_t i, int64_t n) { return format("%s (%d de %d)", label, i, n); }

}  // namespace arcadel
