#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "archive_util.h"
#include "folders.h"
#include "links.h"
#include "test_util.h"

using namespace arcadel;

namespace {

const std::string password = "clave de prueba";

struct Packed {
  std::vector<FolderStat> stats;
  std::vector<std::string> names;
  Err err;
  std::vector<ZipEntry> entries;
};

Packed pack(const TempDir& t, const std::vector<std::string>& folders) {
  Packed p;
  std::string staging = t / "staging";
  must(mkdirAll(staging));
  std::string path = t / "f.zip";
  File f;
  ZipWriter zw;
  if ((p.err = startZip(path, f, zw))) return p;
  std::vector<EntryWritten> written;
  p.err = addFolders(zw, folders, {}, staging, password, testTime(), p.stats, written);
  p.names = entryNames(written);
  if (p.err) return p;
  must(zipClose(zw));
  must(f.close());
  ZipReader zr;
  if ((p.err = openZip(path, zr))) return p;
  for (const ZipEntry& e : zr.entries) {
    std::string out;
    int64_t count;
    if ((p.err = readEntry(zr, e, password, out, count))) return p;
  }
  p.entries = zr.entries;
  std::vector<DirEntry> left;
  must(listDir(staging, left));
  EXPECT_TRUE(left.empty()) << "temporary files left in staging";
  return p;
}

}  // namespace

TEST(Folders, Prefixes) {
  EXPECT_EQ(zipPrefixes({}), std::vector<std::string>{});
  std::string sep(1, pathSeparator);
  std::vector<std::string> folders = {
      "img" + sep + "Rx", "viejo" + sep + "Rx" + sep, "otra" + sep + "Rx", "otra" + sep + "rx", ".", "Rx-2",
      "x" + sep + "Rx-2"};
  // A folder whose own name is taken already gets a number too: no two folders share a prefix.
  EXPECT_EQ(zipPrefixes(folders),
            (std::vector<std::string>{"carpetas/Rx", "carpetas/Rx-2", "carpetas/Rx-3", "carpetas/rx",
                                      "carpetas/carpeta", "carpetas/Rx-2-2", "carpetas/Rx-2-3"}));
  EXPECT_EQ(zipPrefixes({"a" + sep + "Rx-2", "b" + sep + "Rx", "c" + sep + "Rx"}),
            (std::vector<std::string>{"carpetas/Rx-2", "carpetas/Rx", "carpetas/Rx-3"}));
  if (onWindows()) {
    EXPECT_EQ(zipPrefixes({"C:\\Imagenes\\Rx", "D:\\Viejo\\Rx", "D:\\", "E:\\", "\\\\servidor\\rx\\"}),
              (std::vector<std::string>{"carpetas/Rx", "carpetas/Rx-2", "carpetas/carpeta", "carpetas/carpeta-2",
                                        "carpetas/carpeta-3"}));
  } else {
    EXPECT_EQ(zipPrefixes({"/"}), std::vector<std::string>{"carpetas/carpeta"});
  }
}

TEST(Folders, PacksTreesInSortedOrderWithTheirOwnTimes) {
  TempDir t;
  std::string rx = t / "Rx";
  ASSERT_FALSE(mkdirAll(joinPath(rx, "2024")));
  ASSERT_FALSE(mkdirAll(joinPath(rx, "vacía")));
  ASSERT_FALSE(mkdirAll(t / "Otra"));
  ASSERT_FALSE(mkdirAll(t / "Vacía"));
  ASSERT_FALSE(writeFile(joinPath(rx, "b.jpg"), "bb"));
  ASSERT_FALSE(writeFile(joinPath(rx, "a[1].jpg"), "a1"));
  ASSERT_FALSE(writeFile(joinPath(rx, "2024/p1.jpg"), sampleData(70000, 4)));
  ASSERT_FALSE(writeFile(joinPath(rx, "2024-b.txt"), ""));
  ASSERT_FALSE(writeFile(t / "Otra/niño.txt", "ñ"));
  // A known modification time for one file.
  std::filesystem::path p1 = std::filesystem::u8path(joinPath(rx, "2024/p1.jpg"));
  auto when = std::filesystem::last_write_time(p1) - std::chrono::hours(24 * 400);
  std::filesystem::last_write_time(p1, when);
  FileInfo info;
  ASSERT_FALSE(statPath(joinPath(rx, "2024/p1.jpg"), info));

  Packed p = pack(t, {rx, t / "Vacía", t / "Otra"});
  ASSERT_FALSE(p.err) << p.err.text();
  // Sorted by the full path bytes: the separator sorts where it sorts on this system.
  std::vector<std::string> want = {"carpetas/Rx/2024-b.txt", "carpetas/Rx/2024/p1.jpg"};
  want.push_back("carpetas/Rx/a[1].jpg");
  want.push_back("carpetas/Rx/b.jpg");
  want.push_back("carpetas/Otra/niño.txt");
  EXPECT_EQ(p.names, want);
  ASSERT_EQ(p.entries.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(p.entries[i].name, want[i]);
  ASSERT_EQ(p.stats.size(), 3u);
  EXPECT_EQ(p.stats[0].Path, rx);
  EXPECT_EQ(p.stats[0].Files, 4);
  EXPECT_EQ(p.stats[0].RawBytes, 2 + 2 + 70000 + 0);
  EXPECT_EQ(p.stats[0].Skipped, 0);
  EXPECT_EQ(p.stats[1].Files, 0);  // an empty folder
  EXPECT_EQ(p.stats[1].RawBytes, 0);
  EXPECT_EQ(p.stats[2].Files, 1);

  uint16_t date, time;
  dosDateTime(localTimeAt(info.mtime), date, time);
  EXPECT_EQ(p.entries[1].modDate, date);
  EXPECT_EQ(p.entries[1].modTime, time);
  dosDateTime(testTime(), date, time);
  EXPECT_NE(p.entries[1].modDate, date);
}

TEST(Folders, BackslashAndSlashOrderFollowsTheSystem) {
  // "a[" sorts before "a\" but after "a/": the order of the full paths decides.
  TempDir t;
  std::string f = t / "F";
  ASSERT_FALSE(mkdirAll(joinPath(f, "a")));
  ASSERT_FALSE(writeFile(joinPath(f, "a/x"), "1"));
  ASSERT_FALSE(writeFile(joinPath(f, "a["), "2"));
  Packed p = pack(t, {f});
  ASSERT_FALSE(p.err) << p.err.text();
  if (onWindows()) EXPECT_EQ(p.names, (std::vector<std::string>{"carpetas/F/a[", "carpetas/F/a/x"}));
  else EXPECT_EQ(p.names, (std::vector<std::string>{"carpetas/F/a/x", "carpetas/F/a["}));
}

TEST(Folders, LinksAreNotFollowed) {
  TempDir t;
  std::string f = t / "F";
  ASSERT_FALSE(mkdirAll(f));
  ASSERT_FALSE(mkdirAll(t / "fuera"));
  ASSERT_FALSE(writeFile(t / "fuera/secreto.txt", "x"));
  ASSERT_FALSE(writeFile(joinPath(f, "propio.txt"), "y"));
  std::string why;
  if (!makeLink(t / "fuera", joinPath(f, "enlace"), false, why)) GTEST_SKIP() << "no links here: " << why;
  bool fileLink = makeLink(t / "fuera/secreto.txt", joinPath(f, "enlace.txt"), true, why);
  // Wine shows a link to a file as the file: there only opening it tells.
  FileInfo info;
  bool shownAsFile = fileLink && !statPath(joinPath(f, "enlace.txt"), info) && !info.isLink;
  Packed p = pack(t, {f});
  removeLink(joinPath(f, "enlace"));
  if (fileLink) removeLink(joinPath(f, "enlace.txt"));
  ASSERT_FALSE(p.err) << p.err.text();
  EXPECT_EQ(p.names, std::vector<std::string>{"carpetas/F/propio.txt"});
  EXPECT_EQ(p.stats[0].Skipped, shownAsFile ? 1 : 0);
}

// A folder that is itself a link would take the backup anywhere its link
// leads (someone who may write beside it can make one): it is refused.
TEST(Folders, FolderThatIsALinkIsRefused) {
  TempDir t;
  ASSERT_FALSE(mkdirAll(t / "Rx-real"));
  ASSERT_FALSE(writeFile(t / "Rx-real/a.jpg", "a"));
  ASSERT_FALSE(mkdirAll(t / "A"));
  ASSERT_FALSE(writeFile(t / "A/x", "1"));
  std::string why;
  if (!makeLink(t / "Rx-real", t / "Rx", false, why)) GTEST_SKIP() << "no links here: " << why;
  Packed p = pack(t, {t / "A", t / "Rx"});
  Err refused = refuseLinkedFolder(t / "Rx");
  removeLink(t / "Rx");
  ASSERT_TRUE(p.err);
  EXPECT_TRUE(isError(p.err, errLink));
  EXPECT_EQ(p.err.text(), "la carpeta " + (t / "Rx") +
                              " es un enlace (unión o enlace simbólico) y Arcadel no copia a través de enlaces: pon "
                              "en su lugar la carpeta de verdad, o elige las carpetas otra vez con «arcadel "
                              "configurar --incluir-carpeta»");
  EXPECT_EQ(refused.text(), p.err.text());
  EXPECT_FALSE(refuseLinkedFolder(t / "Rx-real"));
  EXPECT_FALSE(refuseLinkedFolder(t / "no-existe"));
  EXPECT_EQ(p.names, std::vector<std::string>{"carpetas/A/x"});
  EXPECT_EQ(p.stats.size(), 1u);
}

// Someone who may write in an included folder swaps a subfolder, a file or
// the folder itself for a link to another user's files after the walk noted
// them: none of those files reaches the archive, and the swap is counted.
TEST(Folders, SwappedForALinkAfterTheWalkIsNotFollowed) {
  struct Case {
    const char* what;
    const char* swapped;  // inside the folder ("" for the folder itself)
    bool file;
    std::vector<std::string> kept;
    int64_t swaps;
  } cases[] = {
      {"subfolder", "sub", false, {"carpetas/F/a.jpg", "carpetas/F/z.jpg"}, 2},
      {"file", "z.jpg", true, {"carpetas/F/a.jpg", "carpetas/F/sub/p.jpg", "carpetas/F/sub/q.jpg"}, 1},
      {"the folder itself", "", false, {}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    std::string f = t / "F", other = t / "otro";
    for (const std::string& root : {f, other}) {
      std::string own = root == f ? "propio" : "ajeno";
      ASSERT_FALSE(mkdirAll(joinPath(root, "sub")));
      for (const char* rel : {"a.jpg", "z.jpg", "sub/p.jpg", "sub/q.jpg"})
        ASSERT_FALSE(writeFile(joinPath(root, rel), own));
    }
    FolderWalk walk;
    ASSERT_FALSE(walkFolder(f, {}, walk));
    ASSERT_EQ(walk.files.size(), 4u);

    std::string place = *c.swapped ? joinPath(f, c.swapped) : f, why;
    ASSERT_FALSE(renameReplace(place, place + "-antes"));
    if (!makeLink(joinPath(other, *c.swapped ? c.swapped : ""), place, c.file, why)) {
      std::cout << "  (" << c.what << ": no link of that kind here: " << why << ")" << std::endl;
      continue;
    }
    std::string staging = t / "staging";
    ASSERT_FALSE(mkdirAll(staging));
    File out;
    ZipWriter zw;
    ASSERT_FALSE(startZip(t / "x.zip", out, zw));
    FolderStat st;
    std::vector<EntryWritten> written;
    Err e = packFolder(zw, walk, "carpetas/F", staging, password, testTime(), st, written);
    removeLink(place);
    ASSERT_FALSE(e) << e.text();
    ASSERT_FALSE(zipClose(zw));
    ASSERT_FALSE(out.close());
    EXPECT_EQ(entryNames(written), c.kept);
    EXPECT_EQ(st.Files, int64_t(c.kept.size()));
    EXPECT_EQ(st.Skipped, c.swaps);
    EXPECT_EQ(walk.swapped, c.swaps);
    ZipReader zr;
    ASSERT_FALSE(openZip(t / "x.zip", zr));
    for (const ZipEntry& entry : zr.entries) {
      std::string data;
      int64_t count;
      ASSERT_FALSE(readEntry(zr, entry, password, data, count));
      EXPECT_EQ(data, "propio") << entry.name;
    }
  }
}

TEST(Folders, MissingFolderStopsWithWhatWasDone) {
  TempDir t;
  ASSERT_FALSE(mkdirAll(t / "A"));
  ASSERT_FALSE(writeFile(t / "A/x", "1"));
  ASSERT_FALSE(writeFile(t / "fichero", "no es carpeta"));
  for (const std::string& bad : {t / "no-existe", t / "fichero"}) {
    Packed p = pack(t, {t / "A", bad});
    EXPECT_EQ(p.err.text(), "la carpeta " + bad + " no existe o no se puede leer");
    EXPECT_EQ(p.stats.size(), 1u);
    EXPECT_EQ(p.names, std::vector<std::string>{"carpetas/A/x"});
  }
}

TEST(Folders, UnopenableFileIsSkippedAndCounted) {
  TempDir t;
  std::string f = t / "F";
  ASSERT_FALSE(mkdirAll(f));
  ASSERT_FALSE(writeFile(joinPath(f, "a.txt"), "x"));
  if (!onWindows()) {
    // A file that is listed but cannot be opened, also for root: its full path
    // is longer than the system takes, while its folder's path is not. (On
    // Windows, FoldersWindows.LockedFilesAreSkippedAndCounted holds files open.)
    std::string deep = f;
    while (deep.size() + 201 <= 3990) deep = joinPath(deep, std::string(200, 'd'));
    deep = joinPath(deep, std::string(3990 - deep.size() - 1, 'e'));
    ASSERT_FALSE(mkdirAll(deep));
    // Made and removed through a short link to its folder.
    std::error_code ec;
    std::filesystem::create_directory_symlink(std::filesystem::u8path(deep), std::filesystem::u8path(t / "s"), ec);
    ASSERT_FALSE(ec) << ec.message();
    std::string shortPath = joinPath(t / "s", std::string(200, 'n'));
    ASSERT_FALSE(writeFile(shortPath, "y"));
    Packed p = pack(t, {f});
    ASSERT_FALSE(removeFile(shortPath));
    ASSERT_FALSE(p.err) << p.err.text();
    ASSERT_EQ(p.stats.size(), 1u);
    EXPECT_EQ(p.stats[0].Files, 1);
    EXPECT_EQ(p.stats[0].Skipped, 1);
    EXPECT_EQ(p.names, std::vector<std::string>{"carpetas/F/a.txt"});
  }

  // An error that is not the file's own stops everything.
  File out;
  ZipWriter zw;
  ASSERT_FALSE(startZip(t / "x.zip", out, zw));
  std::vector<FolderStat> stats;
  std::vector<EntryWritten> written;
  Err err = addFolders(zw, {f}, {}, t.path, "", testTime(), stats, written);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind(joinPath(f, "a.txt") + ": ", 0), 0u) << err.text();
}
