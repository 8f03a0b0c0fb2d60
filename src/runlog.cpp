#include "runlog.h"

#include <memory>

#include "clock.h"
#include "console.h"
#include "fs.h"
#include "paths.h"
#include "state.h"

namespace arcadel {



Err openLog() {
  std::string dir = stateDir();
  // A folder that cannot be made shows as the log file that cannot be opened.
  (void)mkdirAll(dir, 0700);
  std::string path = logPath();
  FileInfo info;
  // A log that cannot be rotated grows on: better than losing lines.
  if (!statPath(path, info) && info.size > logRotateBytes) (void)renameReplace(path, rotatedLogPath());
  auto file = std::make_shared<File>();
  if (Err e = openAppend(path, *file, 0600)) return e;
  if (quietLog) {
    logw = [file](std::string_view line) { (void)file->write(line); };  // the console is the installer's
  } else {
    // The console only gets lines that reached the file.
    logw = [file](std::string_view line) {
      if (!file->write(line)) writeStderr(line);
    };
  }
  return {};
}

void logLine(std::string_view message) {
  std::string line = formatLogTime(now());
  line += ' ';
  line += message;
  line += '\n';
  logw(line);
}

}  // namespace arcadel
