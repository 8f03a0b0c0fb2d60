#include <gtest/gtest.h>

#include <algorithm>

#include "archive_names.h"

using namespace arcadel;

namespace {

LocalTime at(int y, int mo, int d, int h, int mi) {
  LocalTime t;
  EXPECT_TRUE(makeLocalTime(y, mo, d, h, mi, 0, t));
  return t;
}

const char* kindName(ArchiveKind k) {
  switch (k) {
    case ArchiveKind::Foreign: return "Foreign";
    case ArchiveKind::Nightly: return "Nightly";
    case ArchiveKind::Safety: return "Safety";
    case ArchiveKind::Unchecked: return "Unchecked";
    case ArchiveKind::FailedCheck: return "FailedCheck";
    case ArchiveKind::CopyTemp: return "CopyTemp";
  }
  return "?";
}

}  // namespace

TEST(ArchiveNames, WrittenNames) {
  LocalTime t = at(2026, 3, 5, 0, 30);
  EXPECT_EQ(copyFileName(t), "arcadel-20260305-0030.zip");
  EXPECT_EQ(safetyArchiveName(at(2026, 12, 15, 9, 5)), "arcadel-antes-de-recuperar-20261215-0905.zip");
  EXPECT_EQ(safetyArchiveName(at(2026, 12, 15, 9, 5), 3), "arcadel-antes-de-recuperar-20261215-0905-3.zip");
  EXPECT_EQ(partialName(copyFileName(t)), "arcadel-20260305-0030.zip.partial");
  EXPECT_EQ(uncheckedName("D:\\Copias\\" + copyFileName(t)), "D:\\Copias\\arcadel-20260305-0030.zip.comprobando");
  EXPECT_EQ(failedCheckName(copyFileName(t)), "arcadel-20260305-0030.zip.no-verificada");
  EXPECT_EQ(copyTempName(uncheckedName(copyFileName(t))), "arcadel-20260305-0030.zip.comprobando.tmp");
}

// Every name the writer gives reads back as what it is, with its time; a name
// the program does not write exactly so is somebody else's file.
TEST(ArchiveNames, Classify) {
  struct Case {
    std::string name;
    ArchiveKind kind;
    std::string stamp;  // formatStamp of the time it carries
    int sequence;
    std::string final;
  } cases[] = {
      {copyFileName(at(2026, 3, 5, 0, 30)), ArchiveKind::Nightly, "20260305-0030", 1, ""},
      {"arcadel-20250601-2359.zip", ArchiveKind::Nightly, "20250601-2359", 1, ""},
      {safetyArchiveName(at(2026, 12, 15, 9, 5)), ArchiveKind::Safety, "20261215-0905", 1, ""},
      {safetyArchiveName(at(2026, 12, 15, 9, 5), 12), ArchiveKind::Safety, "20261215-0905", 12, ""},
      {uncheckedName("arcadel-20260305-0030.zip"), ArchiveKind::Unchecked, "20260305-0030", 1,
       "arcadel-20260305-0030.zip"},
      {uncheckedName(safetyArchiveName(at(2026, 12, 15, 9, 5), 2)), ArchiveKind::Unchecked, "20261215-0905", 2,
       "arcadel-antes-de-recuperar-20261215-0905-2.zip"},
      {failedCheckName("arcadel-20260305-0030.zip"), ArchiveKind::FailedCheck, "20260305-0030", 1,
       "arcadel-20260305-0030.zip"},
      {copyTempName(uncheckedName("arcadel-20260305-0030.zip")), ArchiveKind::CopyTemp, "20260305-0030", 1,
       "arcadel-20260305-0030.zip"},
      // Not the program's: days and hours that do not exist, other letter
      // cases, other endings, anything before or after.
      {"arcadel-20260230-0030.zip", ArchiveKind::Foreign, "", 0, ""},
      {"arcadel-20261301-0000.zip", ArchiveKind::Foreign, "", 0, ""},
      {"arcadel-20260101-2400.zip", ArchiveKind::Foreign, "", 0, ""},
      {"arcadel-20260101-0060.zip", ArchiveKind::Foreign, "", 0, ""},
      {"ARCADEL-20260101-0000.zip", ArchiveKind::Foreign, "", 0, ""},
      {"arcadel-20260101-0000.ZIP", ArchiveKind::Foreign, "", 0, ""},
      {"arcadel-20260101-0000.zip.tmp", ArchiveKind::Foreign, "", 0, ""},
      {"arcadel-20260101-0000.zip.locked", ArchiveKind::Foreign, "", 0, ""},
      {"arcadel-20260101-0000.zip.partial", ArchiveKind::Foreign, "", 0, ""},
      {"xarcadel-20260101-0000.zip", ArchiveKind::Foreign, "", 0, ""},
      {"arcadel-2026010-00000.zip", ArchiveKind::Foreign, "", 0, ""},
      {"arcadel-20260101-0000.zip ", ArchiveKind::Foreign, "", 0, ""},
      {"arcadel-antes-de-recuperar-20261215-0905-1.zip", ArchiveKind::Foreign, "", 0, ""},
      {"arcadel-antes-de-recuperar-20261215-0905-02.zip", ArchiveKind::Foreign, "", 0, ""},
      {"notas.txt.comprobando", ArchiveKind::Foreign, "", 0, ""},
      {"notas.txt", ArchiveKind::Foreign, "", 0, ""},
  };
  for (const Case& c : cases) {
    ArchiveName a = classifyName(c.name);
    EXPECT_STREQ(kindName(a.kind), kindName(c.kind)) << c.name;
    if (c.kind == ArchiveKind::Foreign) continue;
    EXPECT_EQ(formatStamp(a.at), c.stamp) << c.name;
    EXPECT_EQ(a.sequence, c.sequence) << c.name;
    EXPECT_EQ(a.final, c.final) << c.name;
  }
}

TEST(ArchiveNames, SafetyArchiveIsNeverANightlyArchive) {
  std::string name = safetyArchiveName(at(2026, 12, 15, 9, 5));
  // Retention deletes only what matches the nightly names.
  EXPECT_FALSE(std::regex_match(name, copyName));
}

TEST(ArchiveNames, TimeOfAnArchiveName) {
  struct Case {
    const char* name;
    bool known;
    int day, hour, minute;
  } cases[] = {
      {"arcadel-20261215-0030.zip", true, 15, 0, 30},
      {"arcadel-antes-de-recuperar-20261215-0905.zip", true, 15, 9, 5},
      {"arcadel-antes-de-recuperar-20261215-0905-2.zip", false, 0, 0, 0},
      {"ARCADEL-20261215-0030.ZIP", true, 15, 0, 30},
      {"arcadel-20261315-0030.zip", false, 0, 0, 0},  // month 13
      {"copia.zip", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    LocalTime t;
    ASSERT_EQ(archiveNameTime(c.name, t), c.known) << c.name;
    if (!c.known) continue;
    EXPECT_EQ(t.day, c.day) << c.name;
    EXPECT_EQ(t.hour, c.hour) << c.name;
    EXPECT_EQ(t.minute, c.minute) << c.name;
  }
}

// Safety archives of one minute are made plain first, then -2, -3 ...: the
// order of their texts ("-10" < "-2" < ".zip") is not the order they were made.
TEST(ArchiveNames, NamesInTheOrderTheyWereMade) {
  LocalTime minute = at(2026, 12, 15, 9, 5);
  std::vector<std::string> made = {
      "notas.txt",
      copyFileName(at(2026, 12, 15, 0, 30)),
      safetyArchiveName(minute),
      safetyArchiveName(minute, 2),
      uncheckedName(safetyArchiveName(minute, 3)),
      safetyArchiveName(minute, 10),
      copyFileName(at(2026, 12, 16, 0, 30)),
      safetyArchiveName(at(2027, 1, 2, 8, 0)),
  };
  std::vector<std::string> sorted = made;
  std::reverse(sorted.begin(), sorted.end());
  std::sort(sorted.begin(), sorted.end(), namedEarlier);
  EXPECT_EQ(sorted, made);
  for (const std::string& n : made) EXPECT_FALSE(namedEarlier(n, n)) << n;
}
