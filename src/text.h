// Text helpers shared by every unit: UTF-8, quoting, padding and a formatter
// with the verbs the program's messages use (%s %v %d %q %w %x %f %%, widths,
// precisions and %[n] argument indexes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "error.h"

namespace arcadel {

// --- UTF-8 ---

// Decodes one code point at s[i]; sets len to the bytes used. Invalid or
// truncated sequences give U+FFFD with len 1.
char32_t decodeRune(std::string_view s, size_t i, size_t* len);
void appendRune(std::string& out, char32_t r);
// Number of code points (an invalid byte counts as one).
size_t runeCount(std::string_view s);
bool validUTF8(std::string_view s);
// The text as UTF-16LE bytes without a byte order mark; a character above
// U+FFFF becomes a surrogate pair.
std::string utf16leBytes(std::string_view s);

// --- Common operations ---

// Removes Unicode white space at both ends.
std::string trimSpace(std::string_view s);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
// Equal ignoring letter case (simple case folding).
bool equalFold(std::string_view a, std::string_view b);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::vector<std::string> split(std::string_view s, std::string_view sep);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view part);

// A text in double quotes with Go-style escapes (printable characters kept,
// \" \\ \n \t ..., \xNN for invalid bytes, \u/\U for non-printable ones).
std::string quote(std::string_view s);
// A text from outside (a name inside an archive, a file name, a message of
// SQL Server or of another program) as the console and the log show it: as it
// is when every character is printable and it neither is empty nor starts or
// ends with a blank; otherwise as quote gives it. So it can never end a line,
// move the cursor or hide, and a Windows path or a command with quotes reads
// as it is. Every such text goes through here wherever it reaches the console
// or the log.
std::string shownText(std::string_view s);
// A step of a series as the progress shows it: "%s (%d de %d)".
std::string ofN(const std::string& label, int64_t i, int64_t n);
// Bytes as lower-case hexadecimal digits, two per byte.
std::string hexLower(const void* data, size_t n);

// Pads with blanks to width code points; never cuts a longer text.
std::string padRight(std::string_view s, size_t width);
std::string padLeft(std::string_view s, size_t width);

// The words of text (split at blanks and line ends) in lines of at most width
// code points, one blank between words. A word longer than width is cut: after
// the last "\\" or "/" that fits, else at width. No line is empty.
std::vector<std::string> wrapWords(std::string_view text, size_t width);
// Lines of text that fit an 80-column console: each line wider than width code
// points is re-flowed at its blanks (a path cut after a separator), the rest
// of it under the line's own indent and two more blanks. Lines end as they did.
constexpr size_t consoleWidth = 79;
std::string fitLines(std::string_view text, size_t width = consoleWidth);
// The words of text: what stands between blanks (spaces, tabs, line ends).
std::vector<std::string> splitWords(std::string_view text);

// A byte count as "%.1f MB" with 1 MB = 1,048,576 bytes; from 10,000 MB on
// as "%.1f GB" with 1 GB = 1024 MB, which reads better.
std::string mb(int64_t bytes);
std::string mb(uint64_t bytes);

// Shortest decimal that reads back as the same double (JSON number form:
// exponent only below 1e-6 or from 1e21 up).
std::string shortestFloat(double v);

// --- Formatter ---

struct FmtArg {
  enum Kind { Str, Int, Uint, Float, Bool, Error, List } kind = Str;
  std::string s;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  bool nilError = false;
  std::vector<std::string> list;
};

inline FmtArg toFmtArg(const std::string& v) {
  FmtArg a;
  a.s = v;
  return a;
}
inline FmtArg toFmtArg(std::string_view v) {
  FmtArg a;
  a.s = std::string(v);
  return a;
}
inline FmtArg toFmtArg(const char* v) {
  FmtArg a;
  a.s = v ? v : "";
  return a;
}
inline FmtArg toFmtArg(bool v) {
  FmtArg a;
  a.kind = FmtArg::Bool;
  a.b = v;
  return a;
}
inline FmtArg toFmtArg(double v) {
  FmtArg a;
  a.kind = FmtArg::Float;
  a.f = v;
  return a;
}
inline FmtArg toFmtArg(float v) { return toFmtArg(double(v)); }
inline FmtArg toFmtArg(const Err& v) {
  FmtArg a;
  a.kind = FmtArg::Error;
  a.s = v.text();
  a.nilError = !v;
  return a;
}
inline FmtArg toFmtArg(const std::vector<std::string>& v) {
  FmtArg a;
  a.kind = FmtArg::List;
  a.list = v;
  return a;
}
template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
FmtArg toFmtArg(T v) {
  FmtArg a;
  if constexpr (std::is_signed_v<T>) {
    a.kind = FmtArg::Int;
    a.i = v;
  } else {
    a.kind = FmtArg::Uint;
    a.u = v;
  }
  return a;
}

std::string formatArgs(std::string_view fmt, const std::vector<FmtArg>& args);

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
  return formatArgs(fmt, std::vector<FmtArg>{toFmtArg(args)...});
}

template <class T>
Err pickErr(const T& v) {
  if constexpr (std::is_same_v<T, Err>) return v;
  else return Err{};
}

// An error whose message is formatted; an Err argument shown with %w stays
// recognisable through isError.
template <class... A>
Err errorf(std::string_view fmt, const A&... args) {
  std::string text = format(fmt, args...);
  Err cause;
  if (fmt.find("%w") != std::string_view::npos) ((cause = (!cause ? pickErr(args) : cause)), ...);
  return cause ? wrapError(std::move(text), cause) : newError(std::move(text));
}

// Values written one after the other with one blank between them and a line
// feed at the end (how the program prints "items").
template <class... A>
std::string itemsLine(const A&... args) {
  std::vector<FmtArg> v{toFmtArg(args)...};
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += ' ';
    out += formatArgs("%v", {v[i]});
  }
  out += '\n';
  return out;
}

}  // namespace arcadel
