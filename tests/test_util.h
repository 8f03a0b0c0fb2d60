// Helpers shared by the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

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

}  // namespace arcadel
