// Windows only: an archive that another program holds open cannot be deleted.
#include <gtest/gtest.h>
#include <windows.h>

#include "archive_names.h"
#include "retention.h"
#include "test_util.h"
#include "wide_win32.h"

using namespace arcadel;

namespace {

// The name of the nightly archive of that day of March 2026 at 00:30.
std::string march(int day) {
  LocalTime t;
  EXPECT_TRUE(makeLocalTime(2026, 3, day, 0, 30, 0, t));
  return copyFileName(t);
}

}  // namespace

TEST(RetentionWindows, PruneStopsAtTheFirstArchiveItCannotDelete) {
  TempDir t;
  for (const std::string& f : {march(7), march(6), march(5), march(4)}) ASSERT_FALSE(writeFile(t / f, "x"));
  HANDLE h = CreateFileW(widen(t / march(5)).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Retention r{.Daily = 1};
  std::vector<std::string> deleted;
  std::vector<copyFile> before;
  ASSERT_FALSE(listCopies(t.path, before));
  Err err = prune(t.path, r, before[0].At, deleted);
  CloseHandle(h);
  EXPECT_TRUE(err);
  EXPECT_NE(err.text().find(march(5)), std::string::npos) << err.text();
  EXPECT_EQ(deleted, std::vector<std::string>{march(6)});
  std::vector<copyFile> left;
  ASSERT_FALSE(listCopies(t.path, left));
  EXPECT_EQ(left.size(), 3u);  // the rest waits for the next run
}
