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

Err writeFileSynced(const std::string& path, std::string_view data, int perm) {
  File f;
  if (Err e = createFile(path, f, perm)) return e;
  Err e = f.write(data);
  if (!e) e = f.sync();
  if (Err c = f.close(); c && !e) e = c;
  return e;
}

Err replaceFile(const std::string& path, std::string_view data, int perm) {
  std::string tmp = path + ".tmp";
  if (Err e = writeFileSynced(tmp, data, perm)) return e;
  if (Err e = renameReplace(tmp, path)) return e;
  return syncDir(dirName(path));
}

}  // namespace arcadel
