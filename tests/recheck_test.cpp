#include <gtest/gtest.h>

#include <algorithm>

#include "archive_writer.h"
#include "fs.h"
#include "layout.h"
#include "recheck.h"
#include "test_util.h"

using namespace arcadel;

namespace {

const std::string password = "clave de las copias";

// An archive of the program's own, written and proved as the nightly run does.
void writeArchive(const std::string& staging, const std::string& dest, const std::string& name) {
  ArchiveWriter w;
  LocalTime t = now();
  must(startArchive(w, staging, name, password, t));
  must(addTextEntry(w, "LEEME.txt", "Arcadel\r\n" + name));
  must(finishArchive(w));
  must(placeArchive(w, dest));
  must(checkArchive(w, {}, {}));
  must(nameArchive(w));
  must(recordNewArchive(dest, name));
}

struct Night {
  TempDir t;
  ScopedEnv env{"ProgramData", t.path};
  std::string staging = t / "temporal", dest = t / "copias";
  Writer savedLog = logw;
  std::vector<std::string> logged;
  Night() {
    must(mkdirAll(stateDir()));  // as setup made it
    must(mkdirAll(staging));
    must(mkdirAll(dest));
    logw = [this](std::string_view line) { logged.emplace_back(line.substr(20)); };
    for (const char* name : {"arcadel-20270101-0030.zip", "arcadel-20270102-0030.zip", "arcadel-20270103-0030.zip"})
      writeArchive(staging, dest, name);
  }
  ~Night() { logw = savedLog; }
  Ledger ledger() {
    Ledger l;
    must(loadLedger(l));
    return l;
  }
};

RereadBudget plenty() { return {std::chrono::steady_clock::now() + std::chrono::hours(1), 0}; }

}  // namespace

TEST(Recheck, OneArchiveReadAgainEachNightTheOldestFirst) {
  Night n;
  Ledger l = n.ledger();
  ASSERT_EQ(l.Archives.size(), 3u);
  l.Archives[1].Rechecked = "2000-01-01T00:00:00";
  NightlyLook look = lookAtArchives(l, n.dest, password, "arcadel-20270103-0030.zip", plenty());
  EXPECT_TRUE(look.problems.empty());
  EXPECT_TRUE(look.leaveAlone.empty());
  EXPECT_EQ(n.logged, std::vector<std::string>{"  copia arcadel-20270102-0030.zip leída otra vez entera: correcta\n"});
  EXPECT_NE(l.Archives[1].Rechecked, "2000-01-01T00:00:00");
}

TEST(Recheck, AnArchiveThatIsNotWhatWasProvedIsMarked) {
  Night n;
  Ledger l = n.ledger();
  // What a change that keeps the size and the time leaves: another fingerprint.
  l.Archives[0].Sha256 = std::string(64, '0');
  l.Archives[0].Rechecked = "2000-01-01T00:00:00";
  NightlyLook look = lookAtArchives(l, n.dest, password, "arcadel-20270103-0030.zip", plenty());
  ASSERT_EQ(look.problems.size(), 1u);
  EXPECT_EQ(look.problems[0].kind, LedgerProblem::Changed);
  EXPECT_EQ(l.Archives[0].Problem, problemChanged);
  EXPECT_TRUE(look.leaveAlone.count("arcadel-20270101-0030.zip"));
  // Never read again, and never the oldest again: the mark stays until a technician takes note.
  n.logged.clear();
  (void)lookAtArchives(l, n.dest, password, "arcadel-20270103-0030.zip", plenty());
  EXPECT_EQ(n.logged.size(), 1u);
  EXPECT_EQ(n.logged[0].find("arcadel-20270101"), std::string::npos) << n.logged[0];
}

TEST(Recheck, NoTimeLeftIsSaidNeverSilent) {
  Night n;
  Ledger l = n.ledger();
  RereadBudget none{std::chrono::steady_clock::now(), 1};
  NightlyLook look = lookAtArchives(l, n.dest, password, "arcadel-20270103-0030.zip", none);
  EXPECT_TRUE(look.problems.empty());
  ASSERT_EQ(n.logged.size(), 1u);
  EXPECT_EQ(n.logged[0].rfind("  AVISO: la copia arcadel-20270101-0030.zip no se lee otra vez esta noche: no daría "
                              "tiempo",
                              0),
            0u)
      << n.logged[0];
}

// The first night after an upgrade: what the folder holds is taken in, proved
// by reading it back, and what does not read back is marked, never deleted.
TEST(Recheck, AdoptionOfWhatTheFolderAlreadyHolds) {
  Night n;
  must(removeFile(ledgerPath()));
  must(writeFile(n.dest + "/arcadel-20261231-0030.zip", "no es una copia"));
  must(writeFile(n.dest + "/notas.txt", "del técnico"));
  std::string note;
  Ledger l = ledgerFor(n.dest, note);
  EXPECT_TRUE(l.Archives.empty());
  NightlyLook look = lookAtArchives(l, n.dest, password, "", plenty());
  ASSERT_EQ(l.Archives.size(), 4u);
  for (const LedgerEntry& e : l.Archives) {
    bool bad = e.Name == "arcadel-20261231-0030.zip";
    EXPECT_EQ(e.Problem, bad ? problemUnreadable : "") << e.Name;
    EXPECT_EQ(e.Sha256.size(), bad ? 0u : 64u) << e.Name;
  }
  EXPECT_EQ(l.Noted, std::vector<std::string>{"notas.txt"});
  ASSERT_EQ(look.problems.size(), 1u);
  EXPECT_EQ(look.problems[0].kind, LedgerProblem::Unreadable);
  EXPECT_TRUE(pathExists(n.dest + "/arcadel-20261231-0030.zip"));
}
