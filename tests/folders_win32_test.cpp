// Windows only: a file held open without sharing by another program.
#include <gtest/gtest.h>
#include <windows.h>

#include "archive_util.h"
#include "folders.h"
#include "test_util.h"
#include "wide_win32.h"

using namespace arcadel;

TEST(FoldersWindows, LockedFilesAreSkippedAndCounted) {
  TempDir t;
  std::string f = t / "Rx";
  ASSERT_FALSE(mkdirAll(f));
  ASSERT_FALSE(mkdirAll(t / "staging"));
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"}) ASSERT_FALSE(writeFile(joinPath(f, name), name));
  HANDLE locks[2];
  int i = 0;
  for (const char* name : {"b.jpg", "d.jpg"}) {
    locks[i] = CreateFileW(widen(joinPath(f, name)).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(locks[i++], INVALID_HANDLE_VALUE);
  }
  std::string path = t / "x.zip";
  std::vector<FolderStat> stats;
  std::vector<EntryWritten> written;
  {
    File out;
    ASSERT_FALSE(createFile(path, out));
    ZipWriter zw;
    ASSERT_FALSE(zipCreate(out, zw));
    ASSERT_FALSE(addFolders(zw, {f}, {}, t / "staging", "clave", testTime(), stats, written));
    ASSERT_FALSE(zipClose(zw));
  }
  for (HANDLE h : locks) CloseHandle(h);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].Files, 2);
  EXPECT_EQ(stats[0].Skipped, 2);
  EXPECT_EQ(stats[0].RawBytes, 10);
  EXPECT_EQ(entryNames(written), (std::vector<std::string>{"carpetas/Rx/a.jpg", "carpetas/Rx/c.jpg"}));
  ZipReader zr;
  ASSERT_FALSE(openZip(path, zr));
  ASSERT_EQ(zr.entries.size(), 2u);
  for (const ZipEntry& e : zr.entries) {
    std::string out;
    int64_t count;
    ASSERT_FALSE(readEntry(zr, e, "clave", out, count));
    EXPECT_EQ("carpetas/Rx/" + out, e.name);
  }
}
