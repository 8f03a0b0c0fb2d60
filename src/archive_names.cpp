#include "archive_names.h"

#include <tuple>

#include "text.h"

namespace arcadel {

const std::regex copyName("^arcadel-([0-9]{8})-([0-9]{4})\\.zip$");

namespace {

const char* const nightlyPrefix = "arcadel-";
const char* const safetyPrefix = "arcadel-antes-de-recuperar-";
const char* const partialSuffix = ".partial";
const char* const uncheckedSuffix = ".comprobando";
const char* const failedCheckSuffix = ".no-verificada";
const char* const copyTempSuffix = ".tmp";

const std::regex safetyName("^arcadel-antes-de-recuperar-([0-9]{8})-([0-9]{4})(?:-([1-9][0-9]{0,5}))?\\.zip$");

// "YYYYMMDD" and "HHMM" as a time of the calendar; false for a day or hour that does not exist.
bool stampTime(const std::string& date, const std::string& hm, LocalTime& t) {
  auto num = [](const std::string& s, size_t at, size_t len) { return std::stoi(s.substr(at, len)); };
  return makeLocalTime(num(date, 0, 4), num(date, 4, 2), num(date, 6, 2), num(hm, 0, 2), num(hm, 2, 2), 0, t);
}

// A nightly or safety archive's own name.
ArchiveName classifyArchive(const std::string& name) {
  ArchiveName a;
  std::smatch m;
  if (std::regex_match(name, m, copyName)) {
    if (stampTime(m[1], m[2], a.at)) a.kind = ArchiveKind::Nightly;
  } else if (std::regex_match(name, m, safetyName)) {
    if (m[3].matched) a.sequence = std::stoi(m[3]);
    if (a.sequence >= 2 || !m[3].matched) {
      if (stampTime(m[1], m[2], a.at)) a.kind = ArchiveKind::Safety;
    }
  }
  return a;
}

// name is an archive's name followed by suffix.
ArchiveName classifyWithSuffix(const std::string& name, const std::string& suffix, ArchiveKind kind) {
  ArchiveName a;
  if (!endsWith(name, suffix)) return a;
  std::string final = name.substr(0, name.size() - suffix.size());
  a = classifyArchive(final);
  if (a.kind == ArchiveKind::Foreign) return a;
  a.kind = kind;
  a.final = final;
  return a;
}

}  // namespace

ArchiveName classifyName(const std::string& fileName) {
  const std::string uncheckedCopy = uncheckedSuffix + std::string(copyTempSuffix);
  if (endsWith(fileName, uncheckedCopy)) return classifyWithSuffix(fileName, uncheckedCopy, ArchiveKind::CopyTemp);
  if (endsWith(fileName, uncheckedSuffix)) return classifyWithSuffix(fileName, uncheckedSuffix, ArchiveKind::Unchecked);
  if (endsWith(fileName, failedCheckSuffix))
    return classifyWithSuffix(fileName, failedCheckSuffix, ArchiveKind::FailedCheck);
  return classifyArchive(fileName);
}

std::string copyFileName(const LocalTime& t) { return nightlyPrefix + formatStamp(t) + ".zip"; }

std::string safetyArchiveName(const LocalTime& t, int sequence) {
  if (sequence <= 1) return safetyPrefix + formatStamp(t) + ".zip";
  return format("%s%s-%d.zip", safetyPrefix, formatStamp(t), int64_t(sequence));
}

bool namedEarlier(const std::string& a, const std::string& b) {
  ArchiveName x = classifyName(a), y = classifyName(b);
  bool xTimed = x.kind != ArchiveKind::Foreign, yTimed = y.kind != ArchiveKind::Foreign;
  if (xTimed != yTimed) return !xTimed;
  if (!xTimed) return a < b;
  auto key = [](const ArchiveName& n) {
    return std::make_tuple(n.at.year, n.at.month, n.at.day, n.at.hour, n.at.minute, n.sequence);
  };
  if (key(x) != key(y)) return key(x) < key(y);
  return a < b;
}

std::string partialName(const std::string& archive) { return archive + partialSuffix; }
std::string uncheckedName(const std::string& archive) { return archive + uncheckedSuffix; }
std::string failedCheckName(const std::string& archive) { return archive + failedCheckSuffix; }
std::string copyTempName(const std::string& archive) { return archive + copyTempSuffix; }

bool archiveNameTime(const std::string& name, LocalTime& t) {
  static const std::regex stamp("-([0-9]{8})-([0-9]{4})\\.zip$", std::regex::icase);
  std::smatch m;
  if (!std::regex_search(name, m, stamp)) return false;
  return stampTime(m[1], m[2], t);
}

}  // namespace arcadel
