#include "paths.h"

#include "text.h"

namespace arcadel {

namespace {

struct Rules {
  char sep;
  bool (*isSep)(char);
  size_t (*volLen)(std::string_view);
};

bool winSep(char c) { return c == '\\' || c == '/'; }
bool posixSep(char c) { return c == '/'; }
size_t noVolume(std::string_view) { return 0; }

std::string cleanWith(const Rules& R, std::string_view original) {
  size_t volLen = R.volLen(original);
  std::string_view path = original.substr(volLen);
  auto fromSlash = [&](std::string s) {
    if (R.sep == '\\')
      for (char& c : s)
        if (c == '/') c = '\\';
    return s;
  };
  if (path.empty()) {
    if (volLen > 1 && R.isSep(original[0]) && R.isSep(original[1])) return fromSlash(std::string(original));
    return std::string(original) + ".";
  }
  bool rooted = R.isSep(path[0]);
  size_t n = path.size();
  std::string out;
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += R.sep;
    r = dotdot = 1;
  }
  while (r < n) {
    if (R.isSep(path[r])) {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || R.isSep(path[r + 1]))) {
      r++;
    } else if (path[r] == '.' && r + 1 < n && path[r + 1] == '.' && (r + 2 == n || R.isSep(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        // Drop the last element together with the separator before it.
        char removed = out.back();
        out.pop_back();
        while (out.size() > dotdot && !R.isSep(removed)) {
          removed = out.back();
          out.pop_back();
        }
      } else if (!rooted) {
        if (!out.empty()) out += R.sep;
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += R.sep;
      for (; r < n && !R.isSep(path[r]); r++) out += path[r];
    }
  }
  if (out.empty()) out.push_back('.');
  return fromSlash(std::string(original.substr(0, volLen)) + out);
}

std::string joinWith(const Rules& R, std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanWith(R, b);
  if (b.empty()) return cleanWith(R, a);
  std::string s(a);
  s += R.sep;
  s += b;
  return cleanWith(R, s);
}

std::string baseWith(const Rules& R, std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && R.isSep(p.back())) p.remove_suffix(1);
  p = p.substr(R.volLen(p));
  size_t i = p.size();
  while (i > 0 && !R.isSep(p[i - 1])) i--;
  p = p.substr(i);
  if (p.empty()) return std::string(1, R.sep);
  return std::string(p);
}

std::string dirWith(const Rules& R, std::string_view p) {
  size_t vol = R.volLen(p);
  size_t i = p.size();
  while (i > vol && !R.isSep(p[i - 1])) i--;
  std::string d = cleanWith(R, p.substr(vol, i - vol));
  if (d == "." && vol > 2) return std::string(p.substr(0, vol));
  return std::string(p.substr(0, vol)) + d;
}

// Whether path is dir or lies inside it, both cleaned first.
bool withinWith(const Rules& R, std::string_view path, std::string_view dir, bool foldCase) {
  std::string p = cleanWith(R, path), d = cleanWith(R, dir);
  if (foldCase) {
    p = toLower(p);
    d = toLower(d);
  }
  if (p == d) return true;
  if (d.empty() || d == ".") return false;
  if (!R.isSep(d.back())) d += R.sep;
  return p.size() > d.size() && p.compare(0, d.size(), d) == 0;
}

}  // namespace

namespace winpath {

size_t volumeNameLen(std::string_view p) {
  if (p.size() < 2) return 0;
  char c = p[0];
  if (p[1] == ':' && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return 2;
  size_t l = p.size();
  // \\server\share
  if (l >= 5 && winSep(p[0]) && winSep(p[1]) && !winSep(p[2]) && p[2] != '.') {
    for (size_t n = 3; n < l - 1; n++) {
      if (winSep(p[n])) {
        n++;
        if (!winSep(p[n])) {
          if (p[n] == '.') break;
          for (; n < l; n++)
            if (winSep(p[n])) break;
          return n;
        }
        break;
      }
    }
  }
  return 0;
}

static const Rules rules{'\\', winSep, volumeNameLen};

std::string clean(std::string_view p) { return cleanWith(rules, p); }
std::string join(std::string_view a, std::string_view b) { return joinWith(rules, a, b); }
std::string base(std::string_view p) { return baseWith(rules, p); }
std::string dir(std::string_view p) { return dirWith(rules, p); }
bool isAbs(std::string_view p) {
  size_t l = volumeNameLen(p);
  if (l == 0) return false;
  if (l > 2) return true;  // UNC name
  p = p.substr(l);
  return !p.empty() && winSep(p[0]);
}

std::string extendedLength(std::string_view p) {
  // A folder name plus an 8.3 file name must still fit below 260 (MAX_PATH).
  const size_t longFrom = 260 - 12;
  if (p.size() < longFrom || !isAbs(p) || startsWith(p, "\\\\?\\") || startsWith(p, "\\\\.\\")) return std::string(p);
  std::string c = clean(p);
  if (volumeNameLen(c) == 2) return "\\\\?\\" + c;
  return "\\\\?\\UNC\\" + c.substr(2);
}

// Windows file names compare without regard to letter case.
bool within(std::string_view path, std::string_view dir) { return withinWith(rules, path, dir, true); }
bool sameText(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }

}  // namespace winpath

namespace posixpath {

static const Rules rules{'/', posixSep, noVolume};

std::string clean(std::string_view p) { return cleanWith(rules, p); }
std::string join(std::string_view a, std::string_view b) { return joinWith(rules, a, b); }
std::string base(std::string_view p) { return baseWith(rules, p); }
std::string dir(std::string_view p) { return dirWith(rules, p); }
bool isAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }
bool within(std::string_view path, std::string_view dir) { return withinWith(rules, path, dir, false); }
bool sameText(std::string_view a, std::string_view b) { return a == b; }

}  // namespace posixpath

}  // namespace arcadel
