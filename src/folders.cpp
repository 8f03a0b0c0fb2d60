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

Err notAFolder(const std::string& folder) { return errorf("la carpeta %s no existe o no se puede leer", folder); }

Err linkFolderError(const std::string& folder) {
  return wrapError(format("la carpeta %s es un enlace (unión o enlace simbólico) y Arcadel no copia a través de "
                          "enlaces: pon en su lugar la carpeta de verdad, o elige las carpetas otra vez con "
                          "«arcadel configurar --incluir-carpeta»",
                          folder),
                   errLink);
}

// Where the system must find an item when no link leads elsewhere: the
// folder's own final path and the item's path inside it. (Both as the system
// writes them: a drive root's ends with its separator, no element is "." or "..".)
std::string expectedPath(const FolderWalk& w, const NotedFile& item) {
  std::string path = w.finalRoot;
  if (path.empty() || path.back() != pathSeparator) path += pathSeparator;
  for (char c : item.rel) path += c == '/' ? pathSeparator : c;
  return path;
}

// Opens a subfolder or file of the walk's folder and checks that the system
// found it where the walk expects it. A link anywhere between the folder and
// the item (a subfolder swapped for a junction after it was listed) leads
// elsewhere and gives errLink; so does a link in the item's own place.
Err openWithin(const FolderWalk& w, const NotedFile& item, bool folder, File& f) {
  File opened;
  if (Err e = folder ? openFolderNoFollow(item.full, opened) : openFileNoWait(item.full, opened)) return e;
  std::string actual;
  if (Err e = finalPath(opened, actual)) return e;
  if (!samePathText(actual, expectedPath(w, item))) return linkError(item.full);
  f = std::move(opened);
  return {};
}

void countUnopened(FolderWalk& w, const NotedFile& item, const Err& e) {
  w.skipped++;
  if (isError(e, errLink) && w.swapped++ == 0) w.firstSwapped = item.full;
}

}  // namespace

bool isFolder(const std::string& path) {
  FileInfo info;
  if (statPath(path, info)) return false;
  if (info.isDir) return true;
  std::vector<DirEntry> entries;
  return info.isLink && !listDir(path, entries);
}

Err refuseLinkedFolder(const std::string& folder) {
  FileInfo info;
  if (!statPath(folder, info) && info.isLink) return linkFolderError(folder);
  return {};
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

// Walks the folder's tree without following links: each subfolder is opened
// (and checked) before it is listed. A subfolder that cannot be listed, an
// item that cannot be examined or a file that is not on this computer counts
// as skipped; the error of listing the folder itself comes back. The folders
// of leaveOut are not visited. (A list of folders still to visit rather than
// recursion: trees can be deep.)
Err walkFolder(const std::string& folder, const std::vector<std::string>& leaveOut, FolderWalk& w) {
  w = FolderWalk();
  w.folder = folder;
  FileInfo info;
  if (statPath(folder, info)) return notAFolder(folder);
  if (info.isLink) return linkFolderError(folder);
  if (!info.isDir) return notAFolder(folder);
  File root;
  if (Err e = openFolderNoFollow(folder, root))
    return isError(e, errLink) ? linkFolderError(folder) : notAFolder(folder);
  if (Err e = finalPath(root, w.finalRoot)) return errorf("leyendo %s: %v", folder, e);

  // The staging and destination folders are never packed: each archive would
  // hold the earlier ones and the .bak files being written.
  std::vector<std::string> leaveOutAbs;
  for (const std::string& o : leaveOut)
    if (std::string abs; !o.empty() && !absolutePath(o, abs)) leaveOutAbs.push_back(abs);
  std::string rootAbs;
  if (Err e = absolutePath(folder, rootAbs)) return errorf("la carpeta %s: %v", folder, e);
  auto isOwn = [&](const std::string& rel) {
    std::string abs = rel.empty() ? rootAbs : joinPath(rootAbs, rel);
    for (const std::string& o : leaveOutAbs) {
      if (!rootAbs.empty() && pathWithin(abs, o)) {
        logf("  carpeta %s: no se incluye %s (es donde Arcadel prepara y guarda las copias)", folder, shownText(abs));
        return true;
      }
    }
    return false;
  };
  if (isOwn("")) return {};

  std::vector<NotedFile> pending{{folder, ""}};
  while (!pending.empty()) {
    NotedFile dir = std::move(pending.back());
    pending.pop_back();
    File handle;
    if (dir.rel.empty()) {
      handle =
          std::move(root);  // NOLINT(bugprone-use-after-move): only the first folder, the root, has no path of its own
    } else if (Err e = openWithin(w, dir, true, handle)) {
      countUnopened(w, dir, e);
      continue;
    }
    std::vector<DirEntry> entries;
    if (Err e = listOpenFolder(handle, entries)) {
      if (dir.rel.empty()) return errorf("leyendo %s: %v", folder, e);
      w.skipped++;
      continue;
    }
    (void)handle.close();  // only listed
    for (DirEntry& d : entries) {
      NotedFile item{joinPath(dir.full, d.name), dir.rel.empty() ? d.name : dir.rel + "/" + d.name};
      FileInfo kind = d.info;
      if (!kind.isDir && !kind.isRegular && !kind.isLink && statPath(item.full, kind)) {
        w.skipped++;
        continue;
      }
      if (kind.isLink) continue;
      if (kind.isDir && isOwn(item.rel)) continue;
      if (kind.isDir) {
        pending.push_back(std::move(item));
      } else if (kind.isRegular && kind.notLocal) {
        // A cloud file that is not on this computer: reading it would download
        // it (or fail without a connection). It shows in the warning instead.
        w.skipped++;
      } else if (kind.isRegular) {
        w.files.push_back(std::move(item));
      }
    }
  }
  std::sort(w.files.begin(), w.files.end(), [](const NotedFile& a, const NotedFile& b) { return a.full < b.full; });
  return {};
}

// Opens each noted file again, checked as the walk checks subfolders, and adds it.
Err packFolder(ZipWriter& zw, FolderWalk& w, const std::string& prefix, const std::string& staging,
               const std::string& password, const LocalTime& t0, FolderStat& st, std::vector<EntryWritten>& entries) {
  st = FolderStat();
  st.Path = w.folder;
  for (const NotedFile& f : w.files) {
    std::string rel = f.rel;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    std::string name = prefix + "/" + rel;
    File src;
    if (Err e = openWithin(w, f, false, src)) {
      countUnopened(w, f, e);
      continue;
    }
    int64_t mtime = 0;
    LocalTime modified = src.modTime(mtime) ? t0 : localTimeAt(mtime);
    EntryWritten written;
    bool sourceFault = false;
    Err e = addEncryptedOpenFile(zw, name, src, staging, password, modified, written, sourceFault);
    if (e && sourceFault) {
      // Locked by another program, no rights, removed meanwhile: the first read
      // failed before its entry started, so nothing of it reached the archive.
      w.skipped++;
      continue;
    }
    if (e) return errorf("%s: %v", shownText(f.full), e);
    st.Files++;
    st.RawBytes += written.raw;
    entries.push_back(written);
  }
  st.Skipped = w.skipped;
  if (w.swapped > 0)
    logf(
        "  AVISO: carpeta %s: se han dejado fuera elementos que al abrirlos eran enlaces (unión o enlace "
        "simbólico), puestos después de mirar la carpeta (%d; el primero: %s)",
        w.folder, w.swapped, shownText(w.firstSwapped));
  return {};
}

Err addFolders(ZipWriter& zw, const std::vector<std::string>& folders, const std::vector<std::string>& leaveOut,
               const std::string& staging, const std::string& password, const LocalTime& t0,
               std::vector<FolderStat>& stats, std::vector<EntryWritten>& entries) {
  stats.clear();
  entries.clear();
  std::vector<std::string> prefixes = zipPrefixes(folders);
  for (size_t k = 0; k < folders.size(); k++) {
    FolderWalk walk;
    if (Err e = walkFolder(folders[k], leaveOut, walk)) return e;
    FolderStat st;
    std::vector<EntryWritten> added;
    Err e = packFolder(zw, walk, prefixes[k], staging, password, t0, st, added);
    entries.insert(entries.end(), added.begin(), added.end());
    if (e) return e;
    stats.push_back(st);
  }
  return {};
}

}  // namespace arcadel
