#include "fs.h"

#include "paths.h"

namespace arcadel {

Err removeAll(const std::string& path) {
  FileInfo info;
  if (Err e = statPath(path, info)) return isNotExist(e) ? Err{} : e;
  if (!info.isDir) return removeFile(path);
  std::vector<DirEntry> entries;
  if (Err e = listDir(path, entries)) return e;
  Err first;
  for (const DirEntry& d : entries) {
    Err e = removeAll(joinPath(path, d.name));
    if (e && !first) first = e;
  }
  if (first) return first;
  return removeDir(path);
}

}  // namespace arcadel
