#include "retention.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "archive_names.h"
#include "fs.h"
#include "paths.h"
#include "program.h"
#include "text.h"

namespace arcadel {

namespace {

bool isDecimal(const std::string& s, int64_t& v) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return false;
  int64_t n = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    if (n < 1000000) n = n * 10 + (s[i] - '0');  // anything this big is out of range anyway
  }
  v = neg ? -n : n;
  return true;
}

auto wallClock(const LocalTime& t) { return std::make_tuple(t.year, t.month, t.day, t.hour, t.minute); }

}  // namespace

Err ParseRetention(const std::string& text, Retention& r) {
  r = Retention();
  std::string s = trimSpace(toLower(text));
  if (s.empty() || s == "todo" || s == "todas") {
    r.All = true;
    return {};
  }
  int64_t daily = 0, monthly = 0;
  for (const std::string& raw : split(s, ",")) {
    std::string item = trimSpace(raw);
    size_t colon = item.find(':');
    if (colon == std::string::npos)
      return errorf("retención no válida: %q (usa «todo» o «diarias:14,mensuales:12»)", s);
    std::string key = item.substr(0, colon);
    int64_t n;
    if (!isDecimal(item.substr(colon + 1), n) || n < 0 || n > 3650) return errorf("retención no válida: %q", s);
    if (key == "diarias") daily = n;
    else if (key == "mensuales") monthly = n;
    else return errorf("retención no válida: %q", s);
  }
  if (daily < 1) return newError("la retención debe guardar al menos 1 copia diaria");
  r.Daily = daily;
  r.Monthly = monthly;
  return {};
}

std::vector<copyFile> Retention::ToDelete(const std::vector<copyFile>& copies) const {
  std::vector<copyFile> out;
  if (All || copies.empty()) return out;
  std::set<std::string> keep{copies.front().Name};
  std::set<std::tuple<int, int, int>> days;
  std::set<std::tuple<int, int>> months;
  for (const copyFile& c : copies) {
    auto day = std::make_tuple(c.At.year, c.At.month, c.At.day);
    auto month = std::make_tuple(c.At.year, c.At.month);
    if (!days.count(day) && int64_t(days.size()) < Daily) {
      days.insert(day);
      keep.insert(c.Name);
    }
    if (!months.count(month) && int64_t(months.size()) < Monthly) {
      months.insert(month);
      keep.insert(c.Name);
    }
  }
  for (const copyFile& c : copies)
    if (!keep.count(c.Name)) out.push_back(c);
  return out;
}

Err listCopies(const std::string& dir, std::vector<copyFile>& out) {
  out.clear();
  std::vector<DirEntry> entries;
  if (Err e = listDir(dir, entries)) return e;
  for (const DirEntry& d : entries) {
    ArchiveName a = classifyName(d.name);
    if (a.kind != ArchiveKind::Nightly) continue;
    // Details the listing could not read are asked for again.
    FileInfo info = d.info;
    if (!info.isDir && !info.isRegular && !info.isLink && statPath(joinPath(dir, d.name), info)) continue;
    if (info.isDir) continue;
    out.push_back({d.name, a.at, info.size});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const copyFile& a, const copyFile& b) { return wallClock(a.At) > wallClock(b.At); });
  return {};
}

Err listSafetyCopies(const std::string& dir, std::vector<copyFile>& out) {
  out.clear();
  std::vector<DirEntry> entries;
  if (Err e = listDir(dir, entries)) return e;
  for (const DirEntry& d : entries) {
    ArchiveName a = classifyName(d.name);
    if (a.kind != ArchiveKind::Safety) continue;
    FileInfo info = d.info;
    if (!info.isDir && !info.isRegular && !info.isLink && statPath(joinPath(dir, d.name), info)) continue;
    if (info.isDir) continue;
    out.push_back({d.name, a.at, info.size});
  }
  std::sort(out.begin(), out.end(), [](const copyFile& a, const copyFile& b) { return namedEarlier(b.Name, a.Name); });
  return {};
}

std::vector<copyFile> datedAfter(const std::vector<copyFile>& copies, const LocalTime& own) {
  std::vector<copyFile> later;
  for (const copyFile& c : copies)
    if (wallTimeAfter(c.At, own)) later.push_back(c);
  return later;
}

std::vector<copyFile> datedUpTo(const std::vector<copyFile>& copies, const LocalTime& own) {
  std::vector<copyFile> upTo;
  for (const copyFile& c : copies)
    if (!wallTimeAfter(c.At, own)) upTo.push_back(c);
  return upTo;
}

std::vector<copyFile> withoutNames(const std::vector<copyFile>& copies, const std::set<std::string>& leaveAlone) {
  std::vector<copyFile> kept;
  for (const copyFile& c : copies)
    if (!leaveAlone.count(c.Name)) kept.push_back(c);
  return kept;
}

Err prune(const std::string& dir, const Retention& r, const LocalTime& own, std::vector<std::string>& deleted,
          const std::set<std::string>& leaveAlone, const std::set<std::string>& keep) {
  deleted.clear();
  std::vector<copyFile> copies;
  if (Err e = listCopies(dir, copies)) return e;
  std::vector<copyFile> upTo = datedUpTo(withoutNames(copies, leaveAlone), own);
  // The run's own archive is the newest, also when one of the hour that the
  // clock repeated carries a later time.
  auto mine = std::find_if(upTo.begin(), upTo.end(), [&](const copyFile& c) { return c.Name == copyFileName(own); });
  if (mine != upTo.end()) std::rotate(upTo.begin(), mine, mine + 1);
  for (const copyFile& c : r.ToDelete(upTo)) {
    if (keep.count(c.Name)) continue;
    if (Err e = removeFile(joinPath(dir, c.Name))) return e;
    deleted.push_back(c.Name);
  }
  return {};
}

}  // namespace arcadel
