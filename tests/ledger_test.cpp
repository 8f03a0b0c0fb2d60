#include <gtest/gtest.h>

#include <algorithm>

#include "ledger.h"

using namespace arcadel;

namespace {

const std::string digest(64, 'c');

LedgerEntry proved(const std::string& name, int64_t size, int64_t modified, const std::string& rechecked) {
  return {name, size, modified, digest, "2027-01-01T00:31:00", rechecked, "", "", {}};
}

// Three nights the program made and proved, and what a technician already saw.
Ledger threeNights() {
  Ledger l;
  l.Dir = "C:\\ProgramData\\Arcadel\\copias";
  l.Archives = {proved("arcadel-20270101-0030.zip", 1000, 1767227400, "2027-01-03T00:31:00"),
                proved("arcadel-20270102-0030.zip", 1100, 1767313800, "2027-01-02T00:31:00"),
                proved("arcadel-20270103-0030.zip", 1200, 1767400200, "2027-01-03T00:31:00")};
  l.Noted = {"notas.txt"};
  return l;
}

std::vector<FileSeen> asProved(const Ledger& l) {
  std::vector<FileSeen> files;
  for (const LedgerEntry& e : l.Archives) files.push_back({e.Name, e.Size, e.Modified});
  files.push_back({"notas.txt", 5, 1});
  return files;
}

std::vector<std::string> described(const std::vector<LedgerProblem>& problems) {
  const char* words[] = {"changed", "missing", "unreadable", "foreign", "unknown"};
  std::vector<std::string> out;
  for (const LedgerProblem& p : problems) out.push_back(std::string(words[p.kind]) + " " + p.name);
  return out;
}

}  // namespace

TEST(Ledger, WrittenAndReadBack) {
  Ledger l = threeNights();
  l.Archives[1].Problem = problemChanged;
  l.Archives[1].ProblemSince = "2027-01-04T00:31:00";
  Ledger back;
  ASSERT_FALSE(parseLedger(ledgerJson(l), back));
  EXPECT_EQ(ledgerJson(back), ledgerJson(l));
  EXPECT_EQ(back.Dir, l.Dir);
  ASSERT_EQ(back.Archives.size(), 3u);
  EXPECT_EQ(back.Archives[1].Problem, problemChanged);
  EXPECT_EQ(back.Noted, std::vector<std::string>{"notas.txt"});
  for (const char* text : {"", "[]", "{\"formato\": 2}", "{\"copias\": [{\"bytes\": 3}]}", "{\"copias\": 3}"})
    EXPECT_TRUE(parseLedger(text, back)) << text;
}

// What ransomware, a sync client or a person does to the folder, as the
// listing alone shows it.
TEST(Ledger, ProblemsOfTheListing) {
  Ledger l = threeNights();
  std::vector<FileSeen> same = asProved(l);
  EXPECT_TRUE(findProblems(l, same).empty());

  struct Case {
    const char* what;
    std::function<void(std::vector<FileSeen>&)> change;
    std::vector<std::string> problems;
  } cases[] = {
      {"same size, other time (overwritten with random bytes)",
       [](auto& f) { f[0].modified += 60; },
       {"changed arcadel-20270101-0030.zip"}},
      {"cut short", [](auto& f) { f[2].size = 800; }, {"changed arcadel-20270103-0030.zip"}},
      {"renamed to .locked",
       [](auto& f) { f[1].name += ".locked"; },
       {"missing arcadel-20270102-0030.zip", "foreign arcadel-20270102-0030.zip.locked"}},
      {"deleted",
       [](auto& f) { f.erase(f.begin(), f.begin() + 2); },
       {"missing arcadel-20270101-0030.zip", "missing arcadel-20270102-0030.zip"}},
      {"an archive copied in",
       [](auto& f) {
         f.push_back({"arcadel-20270104-0030.zip", 5, 5});
       },
       {"unknown arcadel-20270104-0030.zip"}},
      {"the program's own unfinished names",
       [](auto& f) {
         f.push_back({"arcadel-20270104-0030.zip.comprobando", 5, 5});
         f.push_back({"arcadel-20270104-0030.zip.no-verificada", 5, 5});
       },
       {}},
  };
  for (const Case& c : cases) {
    std::vector<FileSeen> files = same;
    c.change(files);
    EXPECT_EQ(described(findProblems(l, files)), c.problems) << c.what;
  }

  // The marks of the nightly re-reading count without the listing's help.
  l.Archives[0].Problem = problemChanged;
  l.Archives[1].Problem = problemUnreadable;
  EXPECT_EQ(described(findProblems(l, same)),
            (std::vector<std::string>{"changed arcadel-20270101-0030.zip", "unreadable arcadel-20270102-0030.zip"}));
}

TEST(Ledger, MarksStayUntilTakenNote) {
  Ledger l = threeNights();
  std::vector<FileSeen> files = asProved(l);
  files[0].size = 1;
  files.erase(files.begin() + 1);
  files.push_back({"LEEME-RESCATE.txt", 1, 1});
  std::vector<LedgerProblem> problems = findProblems(l, files);
  markProblems(l, problems, "2027-01-04T00:31:00");
  markProblems(l, findProblems(l, files), "2027-01-05T00:31:00");
  EXPECT_EQ(l.Archives[0].Problem, problemChanged);
  EXPECT_EQ(l.Archives[0].ProblemSince, "2027-01-04T00:31:00");  // the first night that saw it
  EXPECT_EQ(l.Archives[1].Problem, problemMissing);
  // Changed back by hand: the mark stays, for the technician to see.
  files[0].size = 1000;
  EXPECT_EQ(described(findProblems(l, files)).front(), "changed arcadel-20270101-0030.zip");
  EXPECT_FALSE(provedAndUnchanged(l, files[0]));
  EXPECT_TRUE(provedAndUnchanged(l, files[1]));

  std::vector<std::string> noted = acceptProblems(l, findProblems(l, files));
  EXPECT_EQ(noted,
            (std::vector<std::string>{"arcadel-20270101-0030.zip", "arcadel-20270102-0030.zip", "LEEME-RESCATE.txt"}));
  EXPECT_TRUE(findProblems(l, files).empty());
  // The changed archive stays on the disk, never pruned nor counted: noted, out of the ledger.
  EXPECT_EQ(findEntry(l, "arcadel-20270101-0030.zip"), nullptr);
  EXPECT_NE(std::find(l.Noted.begin(), l.Noted.end(), "arcadel-20270101-0030.zip"), l.Noted.end());
  EXPECT_EQ(findEntry(l, "arcadel-20270102-0030.zip"), nullptr);
}

TEST(Ledger, ReadBackOrder) {
  Ledger l = threeNights();
  // The one read longest ago, never tonight's.
  EXPECT_EQ(rereadOrder(l, "arcadel-20270103-0030.zip"), std::vector<std::string>{"arcadel-20270102-0030.zip"});
  EXPECT_EQ(rereadOrder(l, "arcadel-20270102-0030.zip"), std::vector<std::string>{"arcadel-20270101-0030.zip"});
  // Found but not read back yet: first, all of them; marked ones never.
  l.Archives[2].Sha256.clear();
  l.Archives[1].Problem = problemChanged;
  EXPECT_EQ(rereadOrder(l, "x"), (std::vector<std::string>{"arcadel-20270103-0030.zip", "arcadel-20270101-0030.zip"}));

  forgetArchives(l, {"arcadel-20270101-0030.zip", "no-existe.zip"});
  EXPECT_EQ(l.Archives.size(), 2u);
  LedgerEntry again = proved("arcadel-20270102-0030.zip", 1, 1, "2027-01-09T00:31:00");
  recordArchive(l, again);
  EXPECT_EQ(l.Archives.size(), 2u);
  EXPECT_TRUE(findEntry(l, "arcadel-20270102-0030.zip")->Problem.empty());
}

TEST(Ledger, ProblemTextsNameTheFilesAndWhatToDo) {
  std::vector<std::string> texts = problemTexts({{LedgerProblem::Changed, "arcadel-20270101-0030.zip"},
                                                 {LedgerProblem::Missing, "a.zip"},
                                                 {LedgerProblem::Missing, "b.zip"},
                                                 {LedgerProblem::Foreign, "x\ny.locked"}});
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0].rfind("la copia arcadel-20270101-0030.zip ha cambiado después de comprobarse: puede ser un "
                           "virus. No la borres y avisa a tu técnico.",
                           0),
            0u)
      << texts[0];
  EXPECT_EQ(texts[1].rfind("faltan 2 copias que Arcadel no ha borrado: a.zip, b.zip.", 0), 0u) << texts[1];
  EXPECT_NE(texts[2].find("(\"x\\ny.locked\")"), std::string::npos) << texts[2];
  for (const std::string& t : texts) EXPECT_NE(t.find("arcadel estado --aceptar-cambios"), std::string::npos) << t;
}

// Retention keeps, for every database, the newest archive that holds it.
TEST(Ledger, LastCopyOfEachDatabase) {
  Ledger l = threeNights();
  l.Archives[0].Databases = {"GELITE", "GDOC"};
  l.Archives[1].Databases = {"GELITE", "GDOC"};
  l.Archives[2].Databases = {"GELITE"};  // GDOC gone since the second night
  EXPECT_EQ(lastCopyOfEachDatabase(l, "arcadel-20270103-0030.zip"),
            (std::set<std::string>{"arcadel-20270102-0030.zip", "arcadel-20270103-0030.zip"}));
  // An archive with a problem is nobody's last copy; tonight's wins whatever its name says.
  l.Archives[1].Problem = problemChanged;
  EXPECT_EQ(lastCopyOfEachDatabase(l, "arcadel-20270101-0030.zip"), std::set<std::string>{"arcadel-20270101-0030.zip"});
}

// The second folder's archives share the list, marked; a ledger written before
// there was a second folder reads as the destination's alone.
TEST(Ledger, SecondFolderAndDeletionsWrittenAndReadBack) {
  Ledger l = threeNights();
  l.Second.Dir = "E:\\Copias";
  l.Second.Archives = {proved("arcadel-20270103-0030.zip", 1200, 1767400300, "2027-01-03T00:32:00")};
  l.Second.Noted = {"fotos.txt"};
  l.Deleted = {{"arcadel-20261231-0030.zip", 900, "2027-01-03T00:31:30"}};
  std::string text = ledgerJson(l);
  EXPECT_NE(text.find("\"en_segunda_carpeta\": true"), std::string::npos) << text;
  Ledger back;
  ASSERT_FALSE(parseLedger(text, back));
  EXPECT_EQ(ledgerJson(back), text);
  ASSERT_EQ(back.Archives.size(), 3u);
  ASSERT_EQ(back.Second.Archives.size(), 1u);
  EXPECT_EQ(back.Second.Archives[0].Modified, 1767400300);
  EXPECT_EQ(back.Second.Dir, "E:\\Copias");
  EXPECT_EQ(back.Second.Noted, std::vector<std::string>{"fotos.txt"});
  ASSERT_EQ(back.Deleted.size(), 1u);
  EXPECT_EQ(back.Deleted[0].Size, 900);

  const std::string before =
      "{\"formato\": 1, \"carpeta\": \"C:\\\\Copias\", \"copias\": [{\"nombre\": \"arcadel-20270101-0030.zip\", "
      "\"bytes\": 5, \"modificada\": 7, \"sha256\": \"\", \"comprobada\": \"\", \"revisada\": \"\"}], "
      "\"otros_archivos\": []}";
  ASSERT_FALSE(parseLedger(before, back));
  EXPECT_EQ(back.Archives.size(), 1u);
  EXPECT_TRUE(back.Second.Archives.empty());
  EXPECT_TRUE(back.Second.Dir.empty());
  EXPECT_TRUE(back.Deleted.empty());
  EXPECT_EQ(ledgerJson(back).find("segunda"), std::string::npos);
}

TEST(Ledger, DeletionsRememberedWithTheirSizesForThirtyDays) {
  Ledger l = threeNights();
  l.Deleted = {{"arcadel-20261201-0030.zip", 7, "2026-12-04T00:31:00"},   // 30 days before: out
               {"arcadel-20261202-0030.zip", 8, "2026-12-05T00:31:01"}};  // still in
  rememberDeleted(l, {"arcadel-20270101-0030.zip", "no-en-el-historial.zip"}, "2027-01-03T00:31:00");
  ASSERT_EQ(l.Deleted.size(), 2u);
  EXPECT_EQ(l.Deleted[0].Name, "arcadel-20261202-0030.zip");
  EXPECT_EQ(l.Deleted[1].Name, "arcadel-20270101-0030.zip");
  EXPECT_EQ(l.Deleted[1].Size, 1000);
  EXPECT_EQ(l.Deleted[1].At, "2027-01-03T00:31:00");
}

TEST(Ledger, LatestProofOfAFolder) {
  Ledger l = threeNights();
  l.Archives[0].Proved = "2027-01-05T00:31:00";
  l.Archives[1].Proved = "2027-01-06T00:31:00";
  l.Archives[1].Problem = problemChanged;  // what changed proves nothing
  EXPECT_EQ(latestProof(l), "2027-01-05T00:31:00");
  EXPECT_EQ(latestProof(FolderLedger()), "");
}
