#include "cloud_footprint.h"

#include <algorithm>
#include <deque>

#include "text.h"

namespace arcadel {

namespace {

constexpr int64_t secondsPerDay = 86400;
constexpr int nightsInAYear = 365;

// One night's count: the archives kept and the nights on which deletions happened.
struct Nights {
  const Retention& rule;
  std::vector<copyFile> kept;       // newest first
  std::deque<int64_t> deletedDays;  // the day of each deletion, oldest first
  LocalTime first;

  explicit Nights(const Retention& r) : rule(r) {
    // Noon: a day's time never leaves the day whatever summer time does.
    makeLocalTime(2026, 1, 1, 12, 0, 0, first);
  }

  void night(int64_t i) {
    copyFile c;
    c.At = localTimeAt(first.unix + i * secondsPerDay);
    c.Name = formatStamp(c.At);
    kept.insert(kept.begin(), c);
    for (const copyFile& gone : rule.ToDelete(kept)) {
      kept.erase(std::remove_if(kept.begin(), kept.end(), [&gone](const copyFile& x) { return x.Name == gone.Name; }),
                 kept.end());
      deletedDays.push_back(i);
    }
    while (!deletedDays.empty() && deletedDays.front() <= i - cloudTrashDays) deletedDays.pop_front();
  }
};

}  // namespace

bool inCloudTrash(const DeletedArchive& d, const LocalTime& now) {
  LocalTime at;
  if (!parseStatusTime(d.At, at)) return true;
  return secondsSinceWallTime(at, now) < double(cloudTrashDays) * secondsPerDay;
}

int64_t cloudTrashBytes(const std::vector<DeletedArchive>& deleted, const LocalTime& now) {
  int64_t total = 0;
  for (const DeletedArchive& d : deleted)
    if (inCloudTrash(d, now)) total += d.Size;
  return total;
}

void simulateNights(const Retention& rule, int nights, int64_t& kept, int64_t& inTrash) {
  Nights n(rule);
  for (int64_t i = 0; i < nights; i++) n.night(i);
  kept = int64_t(n.kept.size());
  inTrash = int64_t(n.deletedDays.size());
}

CloudProjection projectCloud(int64_t archiveBytes, const Retention& rule) {
  CloudProjection p;
  p.grows = rule.All;
  Nights n(rule);
  for (int64_t i = 0; i < nightsInAYear; i++) {
    n.night(i);
    int64_t kept = int64_t(n.kept.size()), inTrash = int64_t(n.deletedDays.size());
    if ((kept + inTrash) * archiveBytes < p.bytes) continue;
    p.bytes = (kept + inTrash) * archiveBytes;
    p.kept = kept;
    p.inTrash = inTrash;
  }
  return p;
}

std::string cloudSize(int64_t bytes) {
  if (bytes >= bytesPerGB) return format("%.1f GB", double(bytes) / double(bytesPerGB));
  return mb(bytes);
}

}  // namespace arcadel
