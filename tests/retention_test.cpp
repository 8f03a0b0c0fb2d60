#include <gtest/gtest.h>

#include <algorithm>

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

TEST(Retention, CopyFileName) { EXPECT_EQ(copyFileName(at(2026, 3, 5, 0, 30)), "arcadel-20260305-0030.zip"); }

TEST(Retention, ToDeleteBasics) {
  Retention all{true, 0, 0}, def{false, 7, 6}, one{false, 1, 0};
  std::vector<copyFile> sameDay = {copyAt(at(2026, 3, 5, 21, 0)), copyAt(at(2026, 3, 5, 0, 30)),
                                   copyAt(at(2026, 3, 4, 0, 30))};
  EXPECT_TRUE(all.ToDelete(sameDay).empty());
  EXPECT_TRUE(def.ToDelete({}).empty());
  // The earlier archive of a day goes; the later is that day's and that month's last.
  EXPECT_EQ(names(def.ToDelete(sameDay)), std::vector<std::string>{"arcadel-20260305-0030.zip"});
  EXPECT_EQ(names(one.ToDelete(sameDay)),
            (std::vector<std::string>{"arcadel-20260305-0030.zip", "arcadel-20260304-0030.zip"}));
  // Days without an archive use up no slot.
  std::vector<copyFile> gaps = {copyAt(at(2026, 3, 5)), copyAt(at(2026, 2, 1)), copyAt(at(2025, 12, 24)),
                                copyAt(at(2025, 12, 1))};
  Retention three{false, 3, 0};
  EXPECT_EQ(names(three.ToDelete(gaps)), std::vector<std::string>{"arcadel-20251201-0030.zip"});
  // Months count on their own: the last archive of each of the 2 latest months.
  Retention monthly{false, 1, 2};
  EXPECT_EQ(kept(monthly, gaps), (std::vector<std::string>{"arcadel-20260305-0030.zip", "arcadel-20260201-0030.zip"}));
}

TEST(Retention, AYearOfNightlyBackups) {
  Retention def;
  ASSERT_FALSE(ParseRetention("diarias:7,mensuales:6", def));
  std::vector<copyFile> onThe7th = nightly(2026, 3, 7);
  EXPECT_EQ(kept(def, onThe7th),
            (std::vector<std::string>{
                "arcadel-20260307-0030.zip", "arcadel-20260306-0030.zip", "arcadel-20260305-0030.zip",
                "arcadel-20260304-0030.zip", "arcadel-20260303-0030.zip", "arcadel-20260302-0030.zip",
                "arcadel-20260301-0030.zip", "arcadel-20260228-0030.zip", "arcadel-20260131-0030.zip",
                "arcadel-20251231-0030.zip", "arcadel-20251130-0030.zip", "arcadel-20251031-0030.zip"}));
  std::vector<copyFile> onThe6th = nightly(2026, 3, 6);
  EXPECT_EQ(kept(def, onThe6th),
            (std::vector<std::string>{
                "arcadel-20260306-0030.zip", "arcadel-20260305-0030.zip", "arcadel-20260304-0030.zip",
                "arcadel-20260303-0030.zip", "arcadel-20260302-0030.zip", "arcadel-20260301-0030.zip",
                "arcadel-20260228-0030.zip", "arcadel-20260131-0030.zip", "arcadel-20251231-0030.zip",
                "arcadel-20251130-0030.zip", "arcadel-20251031-0030.zip"}));
  EXPECT_EQ(onThe7th.size(), 372u);
}

TEST(Retention, ListCopiesAndPrune) {
  TempDir t;
  for (const char* f : {"arcadel-20260305-0030.zip", "arcadel-20260306-0030.zip", "arcadel-20260306-0015.zip",
                        "arcadel-20250601-2359.zip", "arcadel-20260230-0030.zip", "arcadel-20261301-0000.zip",
                        "arcadel-20260101-2400.zip", "arcadel-20260101-0060.zip", "ARCADEL-20260101-0000.zip",
                        "arcadel-20260101-0000.ZIP", "arcadel-20260101-0000.zip.tmp", "xarcadel-20260101-0000.zip",
                        "arcadel-2026010-00000.zip", "arcadel-20260101-0000.zip ", "notas.txt"})
    ASSERT_FALSE(writeFile(t / f, std::string(std::string(f).size(), 'x')));
  ASSERT_FALSE(mkdirAll(t / "arcadel-20260307-0000.zip"));
  std::vector<copyFile> copies;
  ASSERT_FALSE(listCopies(t.path, copies));
  ASSERT_EQ(names(copies), (std::vector<std::string>{"arcadel-20260306-0030.zip", "arcadel-20260306-0015.zip",
                                                     "arcadel-20260305-0030.zip", "arcadel-20250601-2359.zip"}));
  EXPECT_EQ(copies[0].Size, 25);
  EXPECT_EQ(formatStatusTime(copies[3].At), "2025-06-01T23:59:00");

  Retention r{false, 2, 0};
  std::vector<std::string> deleted;
  ASSERT_FALSE(prune(t.path, r, copies[0].At, deleted));
  EXPECT_EQ(deleted, (std::vector<std::string>{"arcadel-20260306-0015.zip", "arcadel-20250601-2359.zip"}));
  ASSERT_FALSE(listCopies(t.path, copies));
  EXPECT_EQ(names(copies), (std::vector<std::string>{"arcadel-20260306-0030.zip", "arcadel-20260305-0030.zip"}));
  EXPECT_TRUE(pathExists(t / "arcadel-20260230-0030.zip"));
  EXPECT_TRUE(pathExists(t / "notas.txt"));

  EXPECT_TRUE(isNotExist(listCopies(t / "no-existe", copies)));
  EXPECT_TRUE(isNotExist(prune(t / "no-existe", r, copies[0].At, deleted)));
  EXPECT_TRUE(deleted.empty());
}

// A clock that ran ahead (or archives brought from another computer) leaves
// archives dated after the run's own: the run's archive stays, and the later
// ones are neither deleted nor allowed to use up the slots of the real days.
TEST(Retention, ArchivesDatedAfterTheRunsOwnAreLeftAlone) {
  TempDir t;
  std::vector<std::string> later;
  for (int day = 8; day >= 1; day--) later.push_back(format("arcadel-202701%02d-0030.zip", day));
  for (const std::string& f : later) ASSERT_FALSE(writeFile(t / f, "x"));
  for (const char* f : {"arcadel-20260305-0030.zip", "arcadel-20260304-0030.zip", "arcadel-20260303-0030.zip"})
    ASSERT_FALSE(writeFile(t / f, "x"));
  LocalTime own;
  ASSERT_TRUE(makeLocalTime(2026, 3, 5, 0, 30, 41, own));

  std::vector<copyFile> copies;
  ASSERT_FALSE(listCopies(t.path, copies));
  EXPECT_EQ(names(datedAfter(copies, own)), later);
  // The run's own minute is not after it: the two lists part the archives.
  EXPECT_EQ(names(datedUpTo(copies, own)),
            (std::vector<std::string>{"arcadel-20260305-0030.zip", "arcadel-20260304-0030.zip",
                                      "arcadel-20260303-0030.zip"}));

  std::vector<std::string> deleted;
  ASSERT_FALSE(prune(t.path, Retention{false, 2, 0}, own, deleted));
  EXPECT_EQ(deleted, std::vector<std::string>{"arcadel-20260303-0030.zip"});
  ASSERT_FALSE(prune(t.path, Retention{false, 1, 0}, own, deleted));
  EXPECT_EQ(deleted, std::vector<std::string>{"arcadel-20260304-0030.zip"});
  EXPECT_TRUE(pathExists(t / "arcadel-20260305-0030.zip"));
  ASSERT_FALSE(listCopies(t.path, copies));
  EXPECT_EQ(copies.size(), later.size() + 1);
}
