#include <gtest/gtest.h>

#include "archive_manifest.h"

using namespace arcadel;

namespace {

const std::string digestA(64, 'a'), digestB(64, 'b');

ArchiveManifest sample() {
  ArchiveManifest m;
  m.program = "Arcadel 0.3.1";
  m.archive = "arcadel-20270101-0030.zip";
  m.created = "2027-01-01T00:30:05";
  ManifestEntry bak{"GELITE.bak", 4096, digestA, "GELITE", "2027-01-01T00:30:41", {{"DCitas", 48211, 48213}}};
  m.entries = {bak, {"carpetas/Rx/ñ.jpg", 3, digestB, "", "", {}}, {"LEEME.txt", 10, digestA, "", "", {}}};
  return m;
}

}  // namespace

TEST(ArchiveManifest, WrittenAndReadBack) {
  ArchiveManifest back;
  ASSERT_FALSE(parseManifest(manifestJson(sample()), back));
  EXPECT_EQ(back.program, "Arcadel 0.3.1");
  EXPECT_EQ(back.archive, "arcadel-20270101-0030.zip");
  EXPECT_EQ(back.created, "2027-01-01T00:30:05");
  ASSERT_EQ(back.entries.size(), 3u);
  const ManifestEntry& b = back.entries[0];
  EXPECT_EQ((std::vector<std::string>{b.name, b.sha256, b.database, b.backupEnded}),
            (std::vector<std::string>{"GELITE.bak", digestA, "GELITE", "2027-01-01T00:30:41"}));
  EXPECT_EQ(b.size, 4096);
  ASSERT_EQ(b.rows.size(), 1u);
  EXPECT_EQ((std::vector<int64_t>{b.rows[0].before, b.rows[0].after}), (std::vector<int64_t>{48211, 48213}));
  EXPECT_EQ(back.entries[1].name, "carpetas/Rx/ñ.jpg");
  EXPECT_TRUE(back.entries[1].database.empty());
  EXPECT_EQ(manifestEntry(back, "LEEME.txt"), &back.entries[2]);
  EXPECT_EQ(manifestEntry(back, "leeme.txt"), nullptr);
}

// Only a well-formed list of this format is taken, whoever wrote it.
TEST(ArchiveManifest, RefusesWhatIsNotAList) {
  const std::string entry = "{\"nombre\": \"a.bak\", \"bytes\": 1, \"sha256\": \"" + digestA + "\"}";
  auto doc = [](const std::string& format, const std::string& entries) {
    return "{\"formato\": " + format + ", \"archivo\": \"x.zip\", \"entradas\": [" + entries + "]}";
  };
  ArchiveManifest m;
  ASSERT_FALSE(parseManifest(doc("1", entry), m));
  for (const std::string& text : {
           std::string(""),
           std::string("[]"),
           std::string("{\"formato\": 1}"),
           doc("2", entry),
           doc("\"1\"", entry),
           doc("1", entry + "," + entry),                                                    // a name twice
           doc("1", "{\"nombre\": \"\", \"bytes\": 1, \"sha256\": \"" + digestA + "\"}"),    // no name
           doc("1", "{\"nombre\": \"a\", \"bytes\": -1, \"sha256\": \"" + digestA + "\"}"),  // no real size
           doc("1", "{\"nombre\": \"a\", \"sha256\": \"" + digestA + "\"}"),
           doc("1", "{\"nombre\": \"a\", \"bytes\": 1, \"sha256\": \"" + std::string(64, 'A') + "\"}"),
           doc("1", "{\"nombre\": \"a\", \"bytes\": 1, \"sha256\": \"abc\"}"),
           doc("1", "{\"nombre\": \"a\", \"bytes\": 1, \"sha256\": \"" + digestA +
                        "\", \"filas\": [{\"tabla\": \"T\", \"antes\": -3, \"despues\": 1}]}"),
           doc("1", "{\"nombre\": \"a\\u0000b\", \"bytes\": 1, \"sha256\": \"" + digestA + "\"}"),
       })
    EXPECT_TRUE(parseManifest(text, m)) << text;
}

// What was read must be exactly what the list says: one entry renamed,
// replaced, added or taken away is named.
TEST(ArchiveManifest, MatchesOnlyTheSameEntries) {
  ArchiveManifest m = sample();
  std::vector<EntryRead> same;
  for (const ManifestEntry& e : m.entries) same.push_back({e.name, e.size, e.sha256});
  EXPECT_FALSE(matchManifest(m, same));

  struct Case {
    const char* what;
    std::vector<EntryRead> read;
    std::string error;
  } cases[] = {
      {"a backup under another entry's name",
       {{"GELITE.bak", 3, digestB}, same[1], same[2]},
       "GELITE.bak no es lo que se guardó con ese nombre: ha cambiado o se ha cambiado de nombre"},
      {"another size",
       {{"GELITE.bak", 4095, digestA}, same[1], same[2]},
       "GELITE.bak no es lo que se guardó con ese nombre: ha cambiado o se ha cambiado de nombre"},
      {"an entry added",
       {same[0], same[1], same[2], {"GDOC.bak", 1, digestA}},
       "GDOC.bak no estaba en la copia cuando se hizo (no está en su lista de contenido)"},
      {"an entry taken away",
       {same[0], same[2]},
       "falta carpetas/Rx/ñ.jpg, que la lista de contenido de la copia nombra"},
      {"an entry twice", {same[0], same[1], same[2], same[2]}, "LEEME.txt está dos veces en la copia"},
      {"a name that could end a line",
       {same[0], same[1], same[2], {"x\r\nRESULTADO: bien", 1, digestA}},
       "\"x\\r\\nRESULTADO: bien\" no estaba en la copia cuando se hizo (no está en su lista de contenido)"},
  };
  for (const Case& c : cases) EXPECT_EQ(matchManifest(m, c.read).text(), c.error) << c.what;

  // Listed but not read: the sizes still count.
  std::vector<EntryRead> listed = {{"GELITE.bak", 4096, ""}, {"carpetas/Rx/ñ.jpg", 3, ""}, {"LEEME.txt", 10, ""}};
  EXPECT_FALSE(matchManifest(m, listed));
  listed[2].size = 11;
  EXPECT_TRUE(matchManifest(m, listed));
  EXPECT_FALSE(matchEntry(m, same[0]));
  EXPECT_TRUE(matchEntry(m, {"GELITE.bak", 4096, digestB}));
}
