#include "folders.h"

#include <algorithm>
#include <set>

#include "aeszip.h"
#include "fs.h"
#include "paths.h"
#include "text.h"

namespace arcadel {

std::vector<std::string> zipPrefixes(const std::vector<std::string>& folders) {
  std::vector<std::string> out;
  std::set<std::string> used;
  for (const std::string& f : folders) {
    std::string name = baseName(cleanPath(f));
    // A root (D:\ or /) has no name of its own.
    if (name.empty() || name == "." || name == "\\" || name == "/") name = "carpeta";
    std::string prefix = name;
    // A repeated name gets -2, -3, ...; also past a folder whose own name is like "Rx-2",
    // so that two folders never share a prefix.
    for (int n = 2; used.count(prefix); n++) prefix = format("%s-%d", name, n);
    used.insert(prefix);
    out.push_back("carpetas/" + prefix);
  }
  return out;
}

namespace {

struct Noted {
  std::string full;  // path on disk
  std::string rel;   // path inside the folder, with "/"
};

// Walks a folder's tree without following links. A subfolder that cannot be
// listed or an item that cannot be examined counts as skipped; the error of
// listing root itself comes back. (A list of folders still to visit rather
// than recursion: trees can be deep.)
Err walk(const std::string& root, std::vector<Noted>& files, int64_t& skipped) {
  std::vector<Noted> pending{{root, ""}};
  while (!pending.empty()) {
    Noted dir = std::move(pending.back());
    pending.pop_back();
    std::vector<DirEntry> entries;
    if (Err e = listDir(dir.full, entries)) {
      if (dir.rel.empty()) return e;  // root itself
      skipped++;
      continue;
    }
    for (DirEntry& d : entries) {
      Noted item{joinPath(dir.full, d.name), dir.rel.empty() ? d.name : dir.rel + "/" + d.name};
      FileInfo info = d.info;
      if (!info.isDir && !info.isRegular && !info.isLink && statPath(item.full, info)) {
        skipped++;
        continue;
      }
      if (info.isLink) continue;
      if (info.isDir) pending.push_back(std::move(item));
      else if (info.isRegular) files.push_back(std::move(item));
    }
  }
  return {};
}

}  // namespace

bool isFolder(const std::string& path) {
  FileInfo info;
  if (statPath(path, info)) return false;
  if (info.isDir) return true;
  std::vector<DirEntry> entries;
  return info.isLink && !listDir(path, entries);
}

Err addFolders(ZipWriter& zw, const std::vector<std::string>& folders, const std::string& staging,
               const std::string& password, const LocalTime& t0, std::vector<FolderStat>& stats,
               std::vector<std::string>& names) {
  stats.clear();
  names.clear();
  std::vector<std::string> prefixes = zipPrefixes(folders);
  for (size_t k = 0; k < folders.size(); k++) {
    const std::string& folder = folders[k];
    // A folder given as a link (or junction) is followed; links inside it are not.
    if (!isFolder(folder)) return errorf("la carpeta %s no existe o no se puede leer", folder);
    FolderStat st;
    st.Path = folder;
    std::vector<Noted> files;
    if (Err e = walk(folder, files, st.Skipped)) return errorf("leyendo %s: %v", folder, e);
    std::sort(files.begin(), files.end(), [](const Noted& a, const Noted& b) { return a.full < b.full; });
    for (const Noted& f : files) {
      std::string rel = f.rel;
      std::replace(rel.begin(), rel.end(), '\\', '/');
      std::string name = prefixes[k] + "/" + rel;
      FileInfo fi;
      LocalTime modified = statPath(f.full, fi) ? t0 : localTimeAt(fi.mtime);
      int64_t raw = 0, stored = 0;
      bool sourceFault = false;
      Err e = addEncryptedFile(zw, name, f.full, staging, password, modified, raw, stored, sourceFault);
      if (e && sourceFault) {
        // Locked by another program, no rights, removed meanwhile: nothing of it
        // reached the archive, because it is compressed before its entry starts.
        st.Skipped++;
        continue;
      }
      if (e) return errorf("%s: %v", f.full, e);
      st.Files++;
      st.RawBytes += raw;
      names.push_back(name);
    }
    stats.push_back(st);
  }
  return {};
}

}  // namespace arcadel
