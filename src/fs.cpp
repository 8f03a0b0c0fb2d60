#include "fs.h"

#include <algorithm>
#include <random>

#include "paths.h"
#include "text.h"

namespace arcadel {

// Windows file attributes and reparse tags (winnt.h), spelled out so that the
// Linux build tests the same rules.
namespace {
constexpr uint32_t attrDirectory = 0x10;
constexpr uint32_t attrDevice = 0x40;
constexpr uint32_t attrReparsePoint = 0x400;
constexpr uint32_t attrOffline = 0x1000;
constexpr uint32_t attrRecallOnOpen = 0x40000;
constexpr uint32_t attrRecallOnDataAccess = 0x400000;
constexpr uint32_t tagMountPoint = 0xA0000003;
constexpr uint32_t tagSymlink = 0xA000000C;
}  // namespace

std::string failedFileAction(std::string_view op) {
  struct Action {
    const char* op;
    const char* text;
  };
  static const Action actions[] = {
      {"mkdir", "crear la carpeta"},
      {"open", "abrir"},
      {"create", "crear"},
      {"read", "leer"},
      {"write", "escribir en"},
      {"remove", "borrar"},
      {"rename", "renombrar"},
      {"stat", "consultar"},
      {"lstat", "consultar"},
      {"seek", "situarse en"},
      {"sync", "guardar en el disco"},
      {"close", "cerrar"},
      {"chmod", "cambiar los permisos de"},
      {"link", "enlazar"},
      {"readdir", "leer la carpeta"},
      {"readdirent", "leer la carpeta"},
      {"statvfs", "medir el disco de"},
  };
  for (const Action& a : actions)
    if (op == a.op) return std::string("no se pudo ") + a.text;
  return std::string(op);
}

Err emptyPathError(std::string_view op) {
  return osError(format("%s: la ruta está vacía", failedFileAction(op)), notFoundCode);
}

const Err errLink = newError("es un enlace (unión o enlace simbólico)");

Err linkError(std::string_view path) { return wrapError(format("%s: %v", shownText(path), errLink), errLink); }

// An empty path never means the current folder ("" joined with "*" would list it).
Err listDir(const std::string& path, std::vector<DirEntry>& entries) {
  entries.clear();
  if (path.empty()) return emptyPathError("open");
  if (Err e = listDirEntries(path, entries)) return e;
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return {};
}

Err readFile(const std::string& path, std::string& data) {
  File f;
  if (Err e = openRead(path, f)) return e;
  data.clear();
  char buf[65536];
  for (;;) {
    size_t got;
    if (Err e = f.read(buf, sizeof buf, got)) return e;
    if (got == 0) break;
    data.append(buf, got);
  }
  return f.close();
}

Err writeFile(const std::string& path, std::string_view data, int perm) {
  File f;
  if (Err e = createFile(path, f, perm)) return e;
  if (Err e = f.write(data)) return e;
  return f.close();
}

Err createTempFile(const std::string& dir, std::string_view pattern, File& f, std::string& path) {
  // joinPath("", name) would put the file in the current folder.
  if (dir.empty()) return emptyPathError("createtemp");
  std::string prefix(pattern), suffix;
  if (size_t star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  static std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 10000; attempt++) {
    std::string p = joinPath(dir, prefix + std::to_string(rng() % 4294967296ULL) + suffix);
    Err e = createExclusive(p, f, 0600);
    if (!e) {
      path = p;
      return {};
    }
    if (!isExist(e)) return e;
  }
  return newError(format("createtemp %s: too many attempts", joinPath(dir, std::string(pattern))));
}

// Errors of a file that nobody closed on purpose have nobody to tell.
File::~File() { (void)close(); }

File::File(File&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = -1; }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    (void)close();
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    o.handle_ = -1;
  }
  return *this;
}

FileInfo windowsFileKind(uint32_t attributes, uint32_t reparseTag) {
  FileInfo fi;
  // Only symbolic links and junctions lead elsewhere; cloud files, deduplicated
  // files and the like hold their own content behind the reparse point.
  // A reparse point whose tag the system does not tell (Wine shows the host's
  // symbolic links so) is taken for a link too: it is not followed.
  fi.isLink =
      (attributes & attrReparsePoint) && (reparseTag == tagSymlink || reparseTag == tagMountPoint || reparseTag == 0);
  fi.reparsePoint = attributes & attrReparsePoint;
  fi.isDir = (attributes & attrDirectory) && !fi.isLink;
  fi.isRegular = !(attributes & (attrDirectory | attrDevice)) && !fi.isLink;
  fi.notLocal = fi.isRegular && (attributes & (attrOffline | attrRecallOnOpen | attrRecallOnDataAccess));
  return fi;
}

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

Err createNewFile(const std::string& path, File& f, int perm) {
  if (Err e = removeFile(path); e && !isNotExist(e)) return e;
  return createExclusive(path, f, perm);
}

Err writeFileSynced(const std::string& path, std::string_view data, int perm) {
  File f;
  if (Err e = createNewFile(path, f, perm)) return e;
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
