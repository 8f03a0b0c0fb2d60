// Windows only: an archive that another program holds open cannot be deleted.
#include <gtest/gtest.h>
#include <windows.h>

#include "retention.h"
#include "test_util.h"
#include "wide_win32.h"

using namespace arcadel;

TEST(RetentionWindows, PruneStopsAtTheFirstArchiveItCannotDelete) {
  TempDir t;
  for (const char* f : {"arcadel-20260307-0030.zip", "arcadel-20260306-0030.zip", "arcadel-20260305-0030.zip",
                        "arcadel-20260304-0030.zip"})
    ASSERT_FALSE(writeFile(t / f, "x"));
  HANDLE h = CreateFileW(widen(t / "arcadel-20260305-0030.zip").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Retention r{false, 1, 0};
  std::vector<std::string> deleted;
  std::vector<copyFile> before;
  ASSERT_FALSE(listCopies(t.path, before));
  Err err = prune(t.path, r, before[0].At, deleted);
  CloseHandle(h);
  EXPECT_TRUE(err);
  EXPECT_NE(err.text().find("arcadel-20260305-0030.zip"), std::string::npos) << err.text();
  EXPECT_EQ(deleted, std::vector<std::string>{"arcadel-20260306-0030.zip"});
  std::vector<copyFile> left;
  ASSERT_FALSE(listCopies(t.path, left));
  EXPECT_EQ(left.size(), 3u);  // the rest waits for the next run
}
