// Windows only: what other programs do to fresh files, and long paths.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "archive_util.h"
#include "folders.h"
#include "fs.h"
#include "test_util.h"
#include "wide_win32.h"

using namespace arcadel;

namespace {

// Opens path as a virus scanner does right after a file is written: reading,
// without letting others delete or rename it.
HANDLE scan(const std::string& path) {
  return CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// A scanner that lets go after a moment: the rename and the delete still succeed.
TEST(FilesWindows, RenameAndDeleteWaitForAScanner) {
  TempDir t;
  for (int op = 0; op < 2; op++) {
    std::string file = t / "copia.zip.tmp";
    ASSERT_FALSE(writeFile(file, "archivo recién escrito"));
    HANDLE h = scan(file);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::thread release([h] {
      Sleep(300);
      CloseHandle(h);
    });
    Err e = op == 0 ? renameReplace(file, t / "copia.zip") : removeFile(file);
    release.join();
    EXPECT_FALSE(e) << op << ": " << e.text();
    EXPECT_FALSE(pathExists(file)) << op;
    (void)removeFile(t / "copia.zip");  // only there after the rename
  }
}

// A file that stays held is refused after a bounded wait, with the system's error.
TEST(FilesWindows, LastingRefusalEndsInAnError) {
  TempDir t;
  std::string file = t / "retenido.bak";
  ASSERT_FALSE(writeFile(file, "x"));
  HANDLE h = scan(file);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto start = std::chrono::steady_clock::now();
  Err e = removeFile(file);
  double waited = secondsSince(start);
  CloseHandle(h);
  ASSERT_TRUE(e);
  EXPECT_EQ(sysCodeOf(e), ERROR_SHARING_VIOLATION) << e.text();
  EXPECT_GT(waited, 1.5);
  EXPECT_LT(waited, 6.0);
  // A folder in the way is refused at once.
  ASSERT_FALSE(mkdirAll(t / "carpeta"));
  ASSERT_FALSE(writeFile(t / "nuevo", "x"));
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(renameReplace(t / "nuevo", t / "carpeta"));
  EXPECT_TRUE(removeFile(t / "carpeta"));
  EXPECT_LT(secondsSince(start), 1.0);
}

// Files deeper than 260 characters are read through the extended-length form
// of their path. (Wine accepts long plain paths too; the extended form itself
// is what runs here.)
TEST(FilesWindows, DeepFoldersAreReadWhole) {
  TempDir t;
  std::string root = t / "Rx";
  std::string deep = root;
  while (deep.size() < 300) deep = joinPath(deep, "paciente-con-un-nombre-de-carpeta-largo");
  ASSERT_FALSE(mkdirAll(deep));
  std::string file = joinPath(deep, "radiografia-panoramica.jpg");
  ASSERT_GT(file.size(), 300u);
  EXPECT_EQ(winpath::extendedLength(file).substr(0, 4), "\\\\?\\");
  ASSERT_FALSE(writeFile(file, "imagen"));
  FileInfo info;
  ASSERT_FALSE(statPath(file, info));
  EXPECT_TRUE(info.isRegular);
  EXPECT_EQ(info.size, 6);

  ASSERT_FALSE(mkdirAll(t / "staging"));
  std::string zip = t / "x.zip";
  std::vector<FolderStat> stats;
  std::vector<EntryWritten> written;
  {
    File out;
    ASSERT_FALSE(createFile(zip, out));
    ZipWriter zw;
    ASSERT_FALSE(zipCreate(out, zw));
    ASSERT_FALSE(addFolders(zw, {root}, {}, t / "staging", "clave", testTime(), stats, written));
    ASSERT_FALSE(zipClose(zw));
  }
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].Files, 1);
  EXPECT_EQ(stats[0].Skipped, 0);
  ASSERT_EQ(written.size(), 1u);
  ZipReader zr;
  ASSERT_FALSE(openZip(zip, zr));
  ASSERT_EQ(zr.entries.size(), 1u);
  std::string content;
  int64_t count = 0;
  ASSERT_FALSE(readEntry(zr, zr.entries[0], "clave", content, count));
  EXPECT_EQ(content, "imagen");
  ASSERT_FALSE(removeAll(root));
  EXPECT_FALSE(pathExists(root));
}
