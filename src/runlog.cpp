#include "runlog.h"

#include <memory>

#include "clock.h"
#include "console.h"
#include "fs.h"
#include "paths.h"
#include "text.h"
#include "state.h"

namespace arcadel {

Err openLog() {
  std::string dir = stateDir();
  // Only setup makes the state directory, with its access list: before it,
  // there is no log. A link in its place is never written through.
  FileInfo info;
  if (Err e = statPath(dir, info)) return e;
  if (info.reparsePoint || !info.isDir)
    return errorf("%s no es la carpeta de Arcadel (es un enlace o un archivo): no se escribe el registro", dir);
  std::string path = logPath();
  // A log that cannot be rotated grows on: better than losing lines.
  if (!statPath(path, info) && info.size > logRotateBytes) (void)renameReplace(path, rotatedLogPath());
  auto file = std::make_shared<File>();
  // The user who ran setup may change the log: what lies under its name is
  // never followed, also by an elevated command.
  if (Err e = openAppendOwn(path, *file, 0600)) return e;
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
