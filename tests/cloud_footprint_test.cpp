#include <gtest/gtest.h>

#include "cloud_footprint.h"
#include "installer.h"
#include "retention.h"

using namespace arcadel;

namespace {

Retention rule(const std::string& text) {
  Retention r;
  EXPECT_FALSE(ParseRetention(text, r)) << text;
  return r;
}

LocalTime at(int y, int mo, int d, int h, int mi, int s = 0) {
  LocalTime t;
  EXPECT_TRUE(makeLocalTime(y, mo, d, h, mi, s, t));
  return t;
}

constexpr int64_t MiB = 1 << 20;

}  // namespace

// One archive a night for a year: the largest footprint is what is kept and,
// for 30 days, every archive deleted. Fewer copies kept locally hardly change it.
TEST(CloudFootprint, ProjectionOverSizesAndRules) {
  struct Case {
    std::string retention;
    int64_t kept, inTrash;  // on the night of the largest footprint
    bool grows;
  };
  for (const Case& c : std::vector<Case>{
           {"diarias:7,mensuales:6", 12, 30, false},
           {"diarias:1,mensuales:0", 1, 30, false},
           {"diarias:14,mensuales:12", 25, 29, false},
           {"diarias:30", 30, 30, false},
           {"diarias:400", 365, 0, false},
           {"todo", 365, 0, true},
       }) {
    for (int64_t size : {int64_t(1), 40 * MiB, 300 * MiB, 6 * 1024 * MiB}) {
      CloudProjection p = projectCloud(size, rule(c.retention));
      EXPECT_EQ(p.kept, c.kept) << c.retention;
      EXPECT_EQ(p.inTrash, c.inTrash) << c.retention;
      EXPECT_EQ(p.bytes, (c.kept + c.inTrash) * size) << c.retention << " " << size;
      EXPECT_EQ(p.grows, c.grows) << c.retention;
    }
  }
}

// The default rule after 75 nights: 7 days and the last archive of 2 months
// kept, and an archive deleted nearly every night of the last 30.
TEST(CloudFootprint, DefaultRuleSettlesNearFourTimesTheFolder) {
  int64_t kept = 0, inTrash = 0;
  simulateNights(rule("diarias:7,mensuales:6"), 75, kept, inTrash);
  EXPECT_EQ(kept, 9);
  EXPECT_EQ(inTrash, 29);
  double ratio = double(kept + inTrash) / double(kept);
  EXPECT_GT(ratio, 3.0);
  EXPECT_LT(ratio, 4.5);
  simulateNights(rule("diarias:7,mensuales:6"), 5, kept, inTrash);
  EXPECT_EQ(kept, 5);
  EXPECT_EQ(inTrash, 0);  // nothing is deleted before the eighth night
}

TEST(CloudFootprint, WhatTheTrashStillHolds) {
  LocalTime now = at(2026, 3, 31, 12, 0);
  std::vector<DeletedArchive> deleted = {
      {"a.zip", 100, "2026-03-01T12:00:01"},                             // 29 days, 23:59:59 ago
      {"b.zip", 20, "2026-03-01T12:00:00"},                              // exactly 30 days ago: emptied
      {"c.zip", 3, "2026-02-10T00:30:00"},     {"d.zip", 4000, "ayer"},  // an unreadable time counts as still there
      {"e.zip", 50000, "2026-03-31T00:30:00"},
  };
  EXPECT_EQ(cloudTrashBytes(deleted, now), 100 + 4000 + 50000);
  EXPECT_EQ(cloudTrashBytes({}, now), 0);
}

TEST(CloudFootprint, PageFiveSentence) {
  EXPECT_EQ(cloudNeedSentence(300 * MiB, "diarias:7,mensuales:6"),
            "En Google Drive las copias llegarán a ocupar unos 12.3 GB: las que se guardan y las borradas, que Drive "
            "guarda 30 días en su papelera (la cuenta gratuita tiene 15 GB, compartidos con Gmail).");
  EXPECT_EQ(cloudNeedSentence(10 * MiB, "diarias:1"),
            "En Google Drive las copias llegarán a ocupar unos 310.0 MB: las que se guardan y las borradas, que Drive "
            "guarda 30 días en su papelera (la cuenta gratuita tiene 15 GB, compartidos con Gmail).");
  EXPECT_EQ(cloudNeedSentence(300 * MiB, "todo"),
            "Como se guardan todas las copias, en Google Drive ocuparán unos 300.0 MB más cada noche, sin parar (la "
            "cuenta gratuita tiene 15 GB, compartidos con Gmail).");
}
