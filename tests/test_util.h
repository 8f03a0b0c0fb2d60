// Helpers shared by the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "clock.h"
#include "fs.h"
#include "osenv.h"
#include "paths.h"

namespace arcadel {

// Set-up that must work, also where ASSERT cannot stand (constructors,
// helpers): a failure fails the test that is running.
inline void must(const Err& e) {
  if (e) ADD_FAILURE() << e.text();
}

// A fresh folder under the system's temporary folder, removed with everything in it.
struct TempDir {
  std::string path;
  TempDir() {
    std::string base = getEnv("TMPDIR");
    if (base.empty()) base = getEnv("TEMP");
    if (base.empty()) base = "/tmp";
    File f;
    std::string marker;
    // A unique name: create a file, then use its name for the folder.
    must(createTempFile(base, "arcadel-test-*", f, marker));
    must(f.close());
    must(removeFile(marker));
    path = marker;
    must(mkdirAll(path, 0700));
  }
  ~TempDir() { (void)removeAll(path); }  // best effort: the system's temporary folder
  std::string operator/(const std::string& name) const { return joinPath(path, name); }
};

inline bool onWindows() { return pathSeparator == '\\'; }

// The process works in dir until the end of the scope.
struct ScopedCurrentDir {
  std::filesystem::path before = std::filesystem::current_path();
  explicit ScopedCurrentDir(const std::string& dir) { std::filesystem::current_path(std::filesystem::u8path(dir)); }
  ~ScopedCurrentDir() {
    std::error_code ec;
    std::filesystem::current_path(before, ec);
  }
};

// A folder link (a symbolic link; a junction answers the same) at link; false
// where none can be made (Wine answers success and makes nothing).
inline bool makeFolderLink(const std::string& target, const std::string& link) {
  std::error_code ec;
  std::filesystem::create_directory_symlink(std::filesystem::u8path(target), std::filesystem::u8path(link), ec);
  return !ec && pathExists(link);
}

// The helper program built next to the tests (tests/tools/testchild.cpp).
inline std::string testChild() {
  std::string self;
  must(executablePath(self));
  return joinPath(dirName(self), onWindows() ? "arcadel_testchild.exe" : "arcadel_testchild");
}

// Sets an environment variable for the life of the object.
struct ScopedEnv {
  std::string name, old;
  bool had;
  ScopedEnv(const std::string& n, const std::string* value) : name(n) {
    had = lookupEnv(n, old);
    if (value) setEnv(n, *value);
    else unsetEnv(n);
  }
  ScopedEnv(const std::string& n, const std::string& value) : ScopedEnv(n, &value) {}
  ~ScopedEnv() {
    if (had) setEnv(name, old);
    else unsetEnv(name);
  }
};

// The local time zone named by TZ for the life of the object. The program's
// clock follows it where the C library keeps the time (Linux); on Windows it
// keeps the zone of the system, which Wine takes from TZ when it starts.
struct ScopedTimeZone {
  std::optional<ScopedEnv> tz;
  explicit ScopedTimeZone(const std::string& name) : tz(std::in_place, "TZ", name) { tzset(); }
  ~ScopedTimeZone() {
    tz.reset();
    tzset();
  }
};

// Europe/Madrid's clock changes of 2026, at 01:00 UTC: summer time from
// 29 March (02:00 becomes 03:00), winter time from 25 October (03:00 becomes
// 02:00 again, so the clock shows 02:00-02:59 twice).
inline const int64_t madridSpringForward2026 = daysFromCivil(2026, 3, 29) * 86400 + 3600;
inline const int64_t madridFallBack2026 = daysFromCivil(2026, 10, 25) * 86400 + 3600;

// Whether the clock keeps Europe/Madrid's time (a test of summer time skips otherwise).
inline bool clockKeepsMadridTime() {
  return localTimeAt(madridSpringForward2026 - 1).utcOffset == 3600 &&
         localTimeAt(madridSpringForward2026).utcOffset == 7200 &&
         localTimeAt(madridFallBack2026 - 1).utcOffset == 7200 && localTimeAt(madridFallBack2026).utcOffset == 3600;
}

#define SKIP_UNLESS_MADRID_TIME()                                                                      \
  if (!clockKeepsMadridTime())                                                                         \
  GTEST_SKIP() << "the clock does not keep Europe/Madrid's time (the Windows build: TZ=Europe/Madrid " \
                  "for Wine)"

}  // namespace arcadel
