#include "folders.h"

#include <algorithm>
#include <functional>
#include <set>

#include "aeszip.h"
#include "fs.h"
#include "paths.h"
#include "runlog.h"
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
// listed, an item that cannot be examined or a file that is not on this
// computer counts as skipped; the error of
// listing root itself comes back. Subfolders for which leaveOut says true are
// not visited. (A list of folders still to visit rather than recursion: trees
// can be deep.)
Err walk(const std::string& root, const std::function<bool(const std::string& rel)>& leaveOut,
         std::vector<Noted>& files, int64_t& skipped) {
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
      if (info.isDir && leaveOut(item.rel)) continue;
      if (info.isDir) {
        pending.push_back(std::move(item));
      } else if (info.isRegular && info.notLocal) {
        // A cloud file that is not on this computer: reading it would download
        // it (or fail without a connection). It shows in the warning instead.
        skipped++;
      } else if (info.isRegular) {
        files.push_back(std::move(item));
      }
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

std::vector<std::string> ownFoldersWithin(const std::string& folder, const std::vector<std::string>& own) {
  std::vector<std::string> inside;
  std::string abs;
  if (absolutePath(folder, abs)) return inside;
  for (const std::string& o : own) {
    std::string ownAbs;
    if (!o.empty() && !absolutePath(o, ownAbs) && pathWithin(ownAbs, abs)) inside.push_back(o);
  }
  return inside;
}

Err addFolders(ZipWriter& zw, const std::vector<std::string>& folders, const std::vector<std::string>& leaveOut,
               const std::string& staging, const std::string& password, const LocalTime& t0,
               std::vector<FolderStat>& stats, std::vector<EntryWritten>& entries) {
  stats.clear();
  entries.clear();
  std::vector<std::string> leaveOutAbs;
  for (const std::string& o : leaveOut)
    if (std::string abs; !o.empty() && !absolutePath(o, abs)) leaveOutAbs.push_back(abs);
  std::vector<std::string> prefixes = zipPrefixes(folders);
  for (size_t k = 0; k < folders.size(); k++) {
    const std::string& folder = folders[k];
    // A folder given as a link (or junction) is followed; links inside it are not.
    if (!isFolder(folder)) return errorf("la carpeta %s no existe o no se puede leer", folder);
    FolderStat st;
    st.Path = folder;
    // The staging and destination folders are never packed: each archive would
    // hold the earlier ones and the .bak files being written.
    std::string rootAbs;
    if (Err e = absolutePath(folder, rootAbs)) return errorf("la carpeta %s: %v", folder, e);
    auto isOwn = [&](const std::string& rel) {
      std::string abs = rel.empty() ? rootAbs : joinPath(rootAbs, rel);
      for (const std::string& o : leaveOutAbs) {
        if (!rootAbs.empty() && pathWithin(abs, o)) {
          logf("  carpeta %s: no se incluye %s (es donde Arcadel prepara y guarda las copias)", folder, abs);
          return true;
        }
      }
      return false;
    };
    std::vector<Noted> files;
    if (!isOwn("")) {
      if (Err e = walk(folder, isOwn, files, st.Skipped)) return errorf("leyendo %s: %v", folder, e);
    }
    std::sort(files.begin(), files.end(), [](const Noted& a, const Noted& b) { return a.full < b.full; });
    for (const Noted& f : files) {
      std::string rel = f.rel;
      std::replace(rel.begin(), rel.end(), '\\', '/');
      std::string name = prefixes[k] + "/" + rel;
      FileInfo fi;
      LocalTime modified = statPath(f.full, fi) ? t0 : localTimeAt(fi.mtime);
      EntryWritten written;
      bool sourceFault = false;
      Err e = addEncryptedFile(zw, name, f.full, staging, password, modified, written, sourceFault);
      if (e && sourceFault) {
        // Locked by another program, no rights, removed meanwhile: nothing of it
        // reached the archive, because it is compressed before its entry starts.
        st.Skipped++;
        continue;
      }
      if (e) return errorf("%s: %v", f.full, e);
      st.Files++;
      st.RawBytes += written.raw;
      entries.push_back(written);
    }
    stats.push_back(st);
  }
  return {};
}

}  // namespace arcadel
