// Shared by the fuzz targets (libFuzzer entry point LLVMFuzzerTestOneInput).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fs.h"

namespace arcadel::fuzz {

// Stops the run with a finding: libFuzzer saves the input that got here.
[[noreturn]] inline void finding(const char* what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) finding(what);
}

// The readers of files take a path: each input is written to one file of this
// process in memory-backed /dev/shm when there is one.
inline const std::string& inputPath() {
  static const std::string path = [] {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/arcadel-fuzz-" + std::to_string(getpid()) + ".bin";
  }();
  return path;
}

inline const std::string& writeInput(const uint8_t* data, size_t size) {
  const std::string& path = inputPath();
  if (writeFile(path, std::string_view(reinterpret_cast<const char*>(data), size)))
    finding("cannot write the input file");
  return path;
}

// The input file is removed when the process ends normally.
struct RemoveInputAtExit {
  RemoveInputAtExit() {
    inputPath();  // made first, so that it is destroyed after the handler has run
    std::atexit([] { removeFile(inputPath()); });
  }
};

}  // namespace arcadel::fuzz
