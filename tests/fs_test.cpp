#include <gtest/gtest.h>

#include <filesystem>

#include "archive_check.h"
#include "fs.h"
#include "test_util.h"

using namespace arcadel;

namespace {

// Runs in dir as the current folder for the life of the object.
struct InFolder {
  std::filesystem::path old = std::filesystem::current_path();
  explicit InFolder(const std::string& dir) { std::filesystem::current_path(std::filesystem::u8path(dir)); }
  ~InFolder() { std::filesystem::current_path(old); }
};

}  // namespace

// A staging folder configured as "" must not clean the current folder: an
// empty path is "not found" everywhere in the file layer.
TEST(Files, EmptyPathIsNeverTheCurrentFolder) {
  TempDir t;
  for (const char* name : {"GELITE-20260305-0030.bak", "x.zip.partial", "deflate-1.tmp", "small-2.tmp"})
    ASSERT_FALSE(writeFile(t / name, "del usuario"));
  InFolder here(t.path);
  std::vector<DirEntry> entries;
  FileInfo info;
  File f;
  std::string made;
  uint64_t total = 0, freeBytes = 0;
  std::vector<Err> errors = {listDir("", entries),
                             statPath("", info),
                             mkdirAll(""),
                             removeFile(""),
                             removeDir(""),
                             renameReplace("", t / "y"),
                             openRead("", f),
                             createFile("", f),
                             createNewFile("", f),
                             openAppend("", f),
                             createTempFile("", "deflate-*.tmp", f, made),
                             diskUsage("", total, freeBytes)};
  for (size_t i = 0; i < errors.size(); i++) {
    ASSERT_TRUE(errors[i]) << i;
    EXPECT_TRUE(isNotExist(errors[i])) << i << ": " << errors[i].text();
  }
  EXPECT_FALSE(pathExists(""));
  cleanStaging("");
  ASSERT_FALSE(listDir(t.path, entries));
  EXPECT_EQ(entries.size(), 4u);  // nothing deleted, nothing created
}

// What a file that someone else left under a temporary name becomes: a new
// file of ours, never the old one truncated.
TEST(Files, CreateNewFileReplacesWhatWasThere) {
  TempDir t;
  std::string tmp = t / "config.json.tmp";
  ASSERT_FALSE(writeFile(tmp, "plantado por otro usuario", 0666));
  namespace fsys = std::filesystem;
  if (!onWindows()) fsys::permissions(fsys::u8path(tmp), fsys::perms::all);
  ASSERT_FALSE(writeFileSynced(tmp, "nuevo", 0600));
  std::string data;
  ASSERT_FALSE(readFile(tmp, data));
  EXPECT_EQ(data, "nuevo");
  if (!onWindows()) {
    EXPECT_EQ(fsys::status(fsys::u8path(tmp)).permissions(), fsys::perms::owner_read | fsys::perms::owner_write);
  }
  File f;
  EXPECT_TRUE(createExclusive(tmp, f));
  EXPECT_FALSE(createNewFile(tmp, f));
}

// Windows attributes and reparse tags: only symbolic links and junctions lead
// elsewhere; a cloud file that is not on this computer is noted as such.
TEST(Files, WindowsFileKinds) {
  const uint32_t dir = 0x10, archive = 0x20, device = 0x40, reparse = 0x400, offline = 0x1000, pinned = 0x80000,
                 recallOnOpen = 0x40000, recallOnData = 0x400000, readOnly = 0x1;
  const uint32_t symlink = 0xA000000C, junction = 0xA0000003, oneDrive = 0x9000601A, dedup = 0x80000013,
                 wof = 0x80000017, appExecLink = 0x8000001B;
  struct Case {
    const char* what;
    uint32_t attrs, tag;
    bool isDir, isRegular, isLink, notLocal;
  } cases[] = {
      {"file", archive, 0, false, true, false, false},
      {"read-only file", readOnly | archive, 0, false, true, false, false},
      {"folder", dir, 0, true, false, false, false},
      {"device", device, 0, false, false, false, false},
      {"symbolic link to a file", reparse | archive, symlink, false, false, true, false},
      {"symbolic link to a folder", reparse | dir, symlink, false, false, true, false},
      {"junction", reparse | dir, junction, false, false, true, false},
      {"OneDrive file on this computer", reparse | archive | pinned, oneDrive, false, true, false, false},
      {"OneDrive file only online", reparse | archive | recallOnData, oneDrive, false, true, false, true},
      {"offline file", archive | offline, 0, false, true, false, true},
      {"file recalled when opened", reparse | archive | recallOnOpen, oneDrive, false, true, false, true},
      {"OneDrive folder not yet listed", reparse | dir | recallOnOpen, oneDrive, true, false, false, false},
      {"deduplicated file", reparse | archive, dedup, false, true, false, false},
      {"compressed system file", reparse | archive, wof, false, true, false, false},
      {"app execution alias", reparse | archive, appExecLink, false, true, false, false},
  };
  for (const Case& c : cases) {
    FileInfo fi = windowsFileKind(c.attrs, c.tag);
    EXPECT_EQ(fi.isDir, c.isDir) << c.what;
    EXPECT_EQ(fi.isRegular, c.isRegular) << c.what;
    EXPECT_EQ(fi.isLink, c.isLink) << c.what;
    EXPECT_EQ(fi.notLocal, c.notLocal) << c.what;
    EXPECT_EQ(fi.reparsePoint, (c.attrs & reparse) != 0) << c.what;
  }
}
