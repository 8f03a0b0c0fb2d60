#include "password.h"

#include "base64.h"
#include "console.h"
#include "crypto.h"
#include "text.h"

namespace arcadel {

// Fixed parts of generated passwords: they guarantee a capital, a lower-case
// letter and a digit, and keep the text to letters and digits so that it can
// stand between quotes in SQL without escaping.
static const char passwordPrefix[] = "Ar";
static const char passwordSuffix[] = "7q";
static const char dashLetter = 'x';        // replaces "-"
static const char underscoreLetter = 'z';  // replaces "_"

bool copyPasswordLongEnough(std::string_view password) { return runeCount(password) >= minCopyPasswordChars; }

bool passwordKey(std::string& typed, std::string_view key) {
  for (char c : key) {
    if (c == '\r') return true;
    if (c == '\n') continue;
    if (c == '\b' || c == '\x7f') {
      // Back to the start of the last character: a UTF-8 sequence counts as one.
      size_t last = 0, len = 0;
      for (size_t i = 0; i < typed.size(); i += len) {
        last = i;
        decodeRune(typed, i, &len);
      }
      typed.erase(last);
      continue;
    }
    typed += c;
  }
  return false;
}

// Redirected input: byte by byte up to the line feed, so that the bytes after
// it stay in the stream for whoever reads standard input next.
static Err readRedirectedLine(std::string& line) {
  for (;;) {
    char c;
    size_t got = 0;
    if (Err e = readStdin(&c, 1, got)) return e;
    if (got == 0) return errEOF;
    line += c;
    if (c == '\n') return {};
  }
}

Err readPassword(std::string_view label, std::string& password) {
  password.clear();
  writeStdout(label);
  if (stdinIsConsole()) {
    bool eof = false;
    if (Err e = readConsolePassword(password, eof)) {
      password.clear();
      return e;
    }
    if (eof) return password.empty() ? errEOF : Err{};
    writeStdout("\n");
    return {};
  }
  std::string line;
  Err e = readRedirectedLine(line);
  if (e && !isError(e, errEOF)) return e;
  // Only blanks, tabs and line ends: other white space (a no-break space, say)
  // can be part of a password.
  size_t start = line.find_first_not_of(" \t\r\n"), end = line.find_last_not_of(" \t\r\n");
  password = start == std::string::npos ? "" : line.substr(start, end - start + 1);
  return e;
}

Err randomPassword(std::string& password) {
  password.clear();
  unsigned char raw[24];
  if (Err e = randomBytes(raw, sizeof raw)) return errorf("no se pudo generar una contraseña aleatoria: %w", e);
  std::string middle = base64URLEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  for (char& c : middle) {
    if (c == '-') c = dashLetter;
    else if (c == '_') c = underscoreLetter;
  }
  password = passwordPrefix + middle + passwordSuffix;
  return {};
}

}  // namespace arcadel
