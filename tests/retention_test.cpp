#include <gtest/gtest.h>

#include <algorithm>

#include "archive_names.h"
#include "retention.h"
#include "text.h"
#include "test_util.h"

using namespace arcadel;

namespace {

LocalTime at(int y, int mo, int d, int h = 0, int mi = 30) {
  LocalTime t;
  EXPECT_TRUE(makeLocalTime(y, mo, d, h, mi, 0, t));
  return t;
}

// The nightly archive's name for a run at that time.
std::string name(int y, int mo, int d, int h = 0, int mi = 30) { return copyFileName(at(y, mo, d, h, mi)); }

copyFile copyAt(const LocalTime& t) { return {copyFileName(t), t, 1000}; }

std::vector<std::string> names(const std::vector<copyFile>& v) {
  std::vector<std::string> out;
  for (const copyFile& c : v) out.push_back(c.Name);
  return out;
}

// One archive at 00:30 every night from 1 March 2025 up to the given day, newest first.
std::vector<copyFile> nightly(int y, int mo, int d) {
  std::vector<copyFile> v;
  int cy = 2025, cm = 3, cd = 1;
  for (LocalTime t;;) {
    v.insert(v.begin(), copyAt(at(cy, cm, cd)));
    if (cy == y && cm == mo && cd == d) return v;
    if (makeLocalTime(cy, cm, cd + 1, 0, 30, 0, t)) {
      cd++;
    } else {
      cd = 1;
      if (++cm == 13) cm = 1, cy++;
    }
  }
}

std::vector<std::string> kept(const Retention& r, const std::vector<copyFile>& copies) {
  std::vector<std::string> del = names(r.ToDelete(copies)), out;
  for (const copyFile& c : copies)
    if (std::find(del.begin(), del.end(), c.Name) == del.end()) out.push_back(c.Name);
  return out;
}

}  // namespace

TEST(Retention, Parse) {
  const std::string longHelp = " (usa «todo» o «diarias:14,mensuales:12»)";
  struct Case {
    std::string text;
    std::string err;  // empty: valid
    bool all;
    int64_t daily, monthly;
  } cases[] = {
      {"", "", true, 0, 0},
      {"   ", "", true, 0, 0},
      {"todo", "", true, 0, 0},
      {" TODAS ", "", true, 0, 0},
      {"Todo", "", true, 0, 0},
      {"diarias:7,mensuales:6", "", false, 7, 6},
      {"  Diarias:7 , Mensuales:6  ", "", false, 7, 6},
      {"diarias:7", "", false, 7, 0},
      {"mensuales:2,diarias:1", "", false, 1, 2},
      {"diarias:7,diarias:2", "", false, 2, 0},
      {"diarias:3650,mensuales:0", "", false, 3650, 0},
      {"diarias:+5,mensuales:007", "", false, 5, 7},
      {"diarias: 7", "retención no válida: \"diarias: 7\"", false, 0, 0},
      {"diarias :7", "retención no válida: \"diarias :7\"", false, 0, 0},
      {"Diarias:7,Mensuales:6,", "retención no válida: \"diarias:7,mensuales:6,\"" + longHelp, false, 0, 0},
      {"diarias:7,,mensuales:6", "retención no válida: \"diarias:7,,mensuales:6\"" + longHelp, false, 0, 0},
      {"diarias", "retención no válida: \"diarias\"" + longHelp, false, 0, 0},
      {"siempre", "retención no válida: \"siempre\"" + longHelp, false, 0, 0},
      {"mensuales:12", "la retención debe guardar al menos 1 copia diaria", false, 0, 0},
      {"diarias:0", "la retención debe guardar al menos 1 copia diaria", false, 0, 0},
      {"diarias:0,mensuales:3", "la retención debe guardar al menos 1 copia diaria", false, 0, 0},
      {"diarias:3651", "retención no válida: \"diarias:3651\"", false, 0, 0},
      {"diarias:-1", "retención no válida: \"diarias:-1\"", false, 0, 0},
      {"diarias:99999999999999999999", "retención no válida: \"diarias:99999999999999999999\"", false, 0, 0},
      {"diarias:7,semanales:4", "retención no válida: \"diarias:7,semanales:4\"", false, 0, 0},
      {"diarias:x", "retención no válida: \"diarias:x\"", false, 0, 0},
      {"diarias:0x10", "retención no válida: \"diarias:0x10\"", false, 0, 0},
      {"diarias:", "retención no válida: \"diarias:\"", false, 0, 0},
      {"DIARIAS:\"7\"", "retención no válida: \"diarias:\\\"7\\\"\"", false, 0, 0},
  };
  for (const Case& c : cases) {
    Retention r;
    r.Daily = 99;
    Err err = ParseRetention(c.text, r);
    EXPECT_EQ(err.text(), c.err) << c.text;
    if (c.err.empty()) {
      EXPECT_EQ(r.All, c.all) << c.text;
      EXPECT_EQ(r.Daily, c.daily) << c.text;
      EXPECT_EQ(r.Monthly, c.monthly) << c.text;
    }
  }
}

TEST(Retention, ToDeleteBasics) {
  Retention all{.All = true}, def{.Daily = 7, .Monthly = 6}, one{.Daily = 1};
  std::vector<copyFile> sameDay = {copyAt(at(2026, 3, 5, 21, 0)), copyAt(at(2026, 3, 5, 0, 30)),
                                   copyAt(at(2026, 3, 4, 0, 30))};
  EXPECT_TRUE(all.ToDelete(sameDay).empty());
  EXPECT_TRUE(def.ToDelete({}).empty());
  // The earlier archive of a day goes; the later is that day's and that month's last.
  EXPECT_EQ(names(def.ToDelete(sameDay)), std::vector<std::string>{name(2026, 3, 5)});
  EXPECT_EQ(names(one.ToDelete(sameDay)), (std::vector<std::string>{name(2026, 3, 5), name(2026, 3, 4)}));
  // Days without an archive use up no slot.
  std::vector<copyFile> gaps = {copyAt(at(2026, 3, 5)), copyAt(at(2026, 2, 1)), copyAt(at(2025, 12, 24)),
                                copyAt(at(2025, 12, 1))};
  Retention three{.Daily = 3};
  EXPECT_EQ(names(three.ToDelete(gaps)), std::vector<std::string>{name(2025, 12, 1)});
  // Months count on their own: the last archive of each of the 2 latest months.
  Retention monthly{.Daily = 1, .Monthly = 2};
  EXPECT_EQ(kept(monthly, gaps), (std::vector<std::string>{name(2026, 3, 5), name(2026, 2, 1)}));
}

TEST(Retention, AYearOfNightlyBackups) {
  Retention def;
  ASSERT_FALSE(ParseRetention("diarias:7,mensuales:6", def));
  std::vector<copyFile> onThe7th = nightly(2026, 3, 7);
  EXPECT_EQ(kept(def, onThe7th),
            (std::vector<std::string>{name(2026, 3, 7), name(2026, 3, 6), name(2026, 3, 5), name(2026, 3, 4),
                                      name(2026, 3, 3), name(2026, 3, 2), name(2026, 3, 1), name(2026, 2, 28),
                                      name(2026, 1, 31), name(2025, 12, 31), name(2025, 11, 30), name(2025, 10, 31)}));
  std::vector<copyFile> onThe6th = nightly(2026, 3, 6);
  EXPECT_EQ(kept(def, onThe6th),
            (std::vector<std::string>{name(2026, 3, 6), name(2026, 3, 5), name(2026, 3, 4), name(2026, 3, 3),
                                      name(2026, 3, 2), name(2026, 3, 1), name(2026, 2, 28), name(2026, 1, 31),
                                      name(2025, 12, 31), name(2025, 11, 30), name(2025, 10, 31)}));
  EXPECT_EQ(onThe7th.size(), 372u);
}

// Each field of the rule has its own effect: a rule whose fields were
// swapped or shifted keeps other archives.
TEST(Retention, EveryTierToldApart) {
  std::vector<copyFile> year = nightly(2026, 3, 7);
  struct Case {
    Retention rule;
    std::vector<std::string> kept;
  } cases[] = {
      {{.Daily = 2, .Monthly = 4},
       {name(2026, 3, 7), name(2026, 3, 6), name(2026, 2, 28), name(2026, 1, 31), name(2025, 12, 31)}},
      {{.Daily = 4, .Monthly = 2},
       {name(2026, 3, 7), name(2026, 3, 6), name(2026, 3, 5), name(2026, 3, 4), name(2026, 2, 28)}},
      {{.Daily = 1}, {name(2026, 3, 7)}},
  };
  for (const Case& c : cases) EXPECT_EQ(kept(c.rule, year), c.kept) << c.rule.Daily << "/" << c.rule.Monthly;
  Retention all{.All = true, .Daily = 2, .Monthly = 4};
  EXPECT_EQ(kept(all, year).size(), year.size());
}

TEST(Retention, ListCopiesAndPrune) {
  TempDir t;
  // Only the nightly archives count: what classifyName does not call one
  // (tested with the names) is left alone, and so is a folder under such a name.
  for (const std::string& f : {name(2026, 3, 5), name(2026, 3, 6), name(2026, 3, 6, 0, 15), name(2025, 6, 1, 23, 59),
                               std::string("arcadel-20260230-0030.zip"), uncheckedName(name(2026, 3, 7)),
                               safetyArchiveName(at(2026, 3, 7)), std::string("notas.txt")})
    ASSERT_FALSE(writeFile(t / f, std::string(f.size(), 'x')));
  ASSERT_FALSE(mkdirAll(t / name(2026, 3, 7, 0, 0)));
  std::vector<copyFile> copies;
  ASSERT_FALSE(listCopies(t.path, copies));
  ASSERT_EQ(names(copies), (std::vector<std::string>{name(2026, 3, 6), name(2026, 3, 6, 0, 15), name(2026, 3, 5),
                                                     name(2025, 6, 1, 23, 59)}));
  EXPECT_EQ(copies[0].Size, int64_t(name(2026, 3, 6).size()));
  EXPECT_EQ(formatStatusTime(copies[3].At), "2025-06-01T23:59:00");

  Retention r{.Daily = 2};
  std::vector<std::string> deleted;
  ASSERT_FALSE(prune(t.path, r, copies[0].At, deleted));
  EXPECT_EQ(deleted, (std::vector<std::string>{name(2026, 3, 6, 0, 15), name(2025, 6, 1, 23, 59)}));
  ASSERT_FALSE(listCopies(t.path, copies));
  EXPECT_EQ(names(copies), (std::vector<std::string>{name(2026, 3, 6), name(2026, 3, 5)}));
  EXPECT_TRUE(pathExists(t / "arcadel-20260230-0030.zip"));
  EXPECT_TRUE(pathExists(t / safetyArchiveName(at(2026, 3, 7))));
  EXPECT_TRUE(pathExists(t / "notas.txt"));

  EXPECT_TRUE(isNotExist(listCopies(t / "no-existe", copies)));
  EXPECT_TRUE(isNotExist(prune(t / "no-existe", r, copies[0].At, deleted)));
  EXPECT_TRUE(deleted.empty());
}

// What recoveries saved first is listed apart, newest first: three of one
// minute in the order they were made, whatever the order of their names' text.
TEST(Retention, SafetyCopiesNewestFirst) {
  TempDir t;
  LocalTime minute = at(2026, 3, 7);
  for (const std::string& f : {safetyArchiveName(minute), safetyArchiveName(minute, 2), safetyArchiveName(minute, 10),
                               safetyArchiveName(at(2026, 3, 6)), uncheckedName(safetyArchiveName(at(2026, 3, 8))),
                               name(2026, 3, 9), std::string("notas.txt")})
    ASSERT_FALSE(writeFile(t / f, "xyz"));
  std::vector<copyFile> copies;
  ASSERT_FALSE(listSafetyCopies(t.path, copies));
  EXPECT_EQ(names(copies), (std::vector<std::string>{safetyArchiveName(minute, 10), safetyArchiveName(minute, 2),
                                                     safetyArchiveName(minute), safetyArchiveName(at(2026, 3, 6))}));
  EXPECT_EQ(copies[0].Size, 3);
  EXPECT_TRUE(isNotExist(listSafetyCopies(t / "no-existe", copies)));
}

// A clock that ran ahead (or archives brought from another computer) leaves
// archives dated after the run's own: the run's archive stays, and the later
// ones are neither deleted nor allowed to use up the slots of the real days.
TEST(Retention, ArchivesDatedAfterTheRunsOwnAreLeftAlone) {
  TempDir t;
  std::vector<std::string> later;
  for (int day = 8; day >= 1; day--) later.push_back(name(2027, 1, day));
  for (const std::string& f : later) ASSERT_FALSE(writeFile(t / f, "x"));
  for (const std::string& f : {name(2026, 3, 5), name(2026, 3, 4), name(2026, 3, 3)})
    ASSERT_FALSE(writeFile(t / f, "x"));
  LocalTime own;
  ASSERT_TRUE(makeLocalTime(2026, 3, 5, 0, 30, 41, own));

  std::vector<copyFile> copies;
  ASSERT_FALSE(listCopies(t.path, copies));
  EXPECT_EQ(names(datedAfter(copies, own)), later);
  // The run's own minute is not after it: the two lists part the archives.
  EXPECT_EQ(names(datedUpTo(copies, own)),
            (std::vector<std::string>{name(2026, 3, 5), name(2026, 3, 4), name(2026, 3, 3)}));

  std::vector<std::string> deleted;
  ASSERT_FALSE(prune(t.path, Retention{.Daily = 2}, own, deleted));
  EXPECT_EQ(deleted, std::vector<std::string>{name(2026, 3, 3)});
  ASSERT_FALSE(prune(t.path, Retention{.Daily = 1}, own, deleted));
  EXPECT_EQ(deleted, std::vector<std::string>{name(2026, 3, 4)});
  EXPECT_TRUE(pathExists(t / name(2026, 3, 5)));
  ASSERT_FALSE(listCopies(t.path, copies));
  EXPECT_EQ(copies.size(), later.size() + 1);
}

// Europe/Madrid, 25 October 2026: the clock shows 02:00-02:59 twice. A manual
// run at 02:10 winter time, 20 minutes after one at 02:50 summer time: the
// earlier archive is not dated after the run, and the run's own is the newest
// of the day, which the rule keeps.
TEST(Retention, SummerTimeEndsAndTheRepeatedHourIsNotAfterTheRun) {
  ScopedTimeZone zone("Europe/Madrid");
  SKIP_UNLESS_MADRID_TIME();
  TempDir t;
  const std::string earlier = "arcadel-20261025-0250.zip", mine = "arcadel-20261025-0210.zip",
                    yesterday = "arcadel-20261024-0030.zip", later = "arcadel-20261025-0300.zip";
  for (const std::string& f : {earlier, mine, yesterday}) ASSERT_FALSE(writeFile(t / f, "x"));
  const LocalTime run = localTimeAt(madridFallBack2026 + 600);  // 02:10:00 winter time
  ASSERT_EQ(copyFileName(run), mine);

  std::vector<copyFile> copies;
  ASSERT_FALSE(listCopies(t.path, copies));
  EXPECT_TRUE(datedAfter(copies, run).empty());
  EXPECT_EQ(names(datedUpTo(copies, run)), (std::vector<std::string>{earlier, mine, yesterday}));
  // 03:00 has not been shown yet.
  ASSERT_FALSE(writeFile(t / later, "x"));
  ASSERT_FALSE(listCopies(t.path, copies));
  EXPECT_EQ(names(datedAfter(copies, run)), std::vector<std::string>{later});
  // Seen from 02:20 summer time, the first time the clock shows 02:20, the archive of 02:50 is ahead.
  EXPECT_EQ(names(datedAfter(copies, localTimeAt(madridFallBack2026 - 2400))),
            (std::vector<std::string>{later, earlier}));

  std::vector<std::string> deleted;
  ASSERT_FALSE(prune(t.path, Retention{.Daily = 7}, run, deleted));
  EXPECT_EQ(deleted, std::vector<std::string>{earlier});
  ASSERT_FALSE(listCopies(t.path, copies));
  EXPECT_EQ(names(copies), (std::vector<std::string>{later, mine, yesterday}));
}
