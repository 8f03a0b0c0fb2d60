// Helpers shared by the unit tests.
#pragma once

#include <string>

#include "fs.h"
#include "osenv.h"
#include "paths.h"

namespace arcadel {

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
    createTempFile(base, "arcadel-test-*", f, marker);
    f.close();
    removeFile(marker);
    path = marker;
    mkdirAll(path, 0700);
  }
  ~TempDir() { removeAll(path); }
  std::string operator/(const std::string& name) const { return joinPath(path, name); }
};

inline bool onWindows() { return pathSeparator == '\\'; }

// The helper program built next to the tests (tests/tools/testchild.cpp).
inline std::string testChild() {
  std::string self;
  executablePath(self);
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
