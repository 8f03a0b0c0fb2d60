// The fake Windows tools of tests/fakes (schtasks, icacls) put first on PATH,
// recording into a fresh folder. Linux only: the fakes are shell scripts.
#pragma once

#include <string>
#include <vector>

#include "fs.h"
#include "osenv.h"
#include "paths.h"
#include "test_util.h"
#include "text.h"

namespace arcadel {

inline std::string fakesDir() { return joinPath(ARCADEL_SOURCE_DIR, "tests/fakes"); }

struct FakeTools {
  TempDir records;
  ScopedEnv path{"PATH", fakesDir() + ":" + getEnv("PATH")};
  ScopedEnv dir{"FAKE_TOOLS_DIR", records.path};

  // The argument lists of the tool's calls, in order.
  std::vector<std::vector<std::string>> calls(const std::string& tool) const {
    std::string text;
    std::vector<std::vector<std::string>> out;
    if (readFile(records / (tool + ".calls"), text)) return out;
    for (const std::string& line : split(text, "\n")) {
      if (line.empty()) continue;
      std::vector<std::string> args = split(line, "\t");
      args.pop_back();  // every argument ends with a tab
      out.push_back(args);
    }
    return out;
  }
  // A file the fakes left in the records folder ("schtasks.xml", "tasks/Arcadel").
  std::string file(const std::string& name) const {
    std::string data;
    must(readFile(records / name, data));
    return data;
  }
  // The same, empty while the file does not exist yet (a detached fake still starting).
  std::string fileSoFar(const std::string& name) const {
    std::string data;
    if (readFile(records / name, data)) return "";
    return data;
  }
};

}  // namespace arcadel
