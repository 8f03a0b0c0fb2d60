// Files and folders. Paths are UTF-8 text on every platform.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace arcadel {

// An empty path never means the current folder: every function here refuses
// it with a "not found" error (isNotExist holds).
struct FileInfo {
  bool isDir = false;
  bool isRegular = false;
  // A symbolic link, or on Windows a symbolic link or a junction (mount point).
  // Other reparse points (cloud files, deduplicated files) are files or folders.
  bool isLink = false;
  // Any reparse point (a link, a junction, a cloud file, ...); on Linux a
  // symbolic link. Folders that the program must own may be none of these.
  bool reparsePoint = false;
  // A file whose content is not on this computer (a cloud placeholder that
  // reading would download, or an offline file). Windows only.
  bool notLocal = false;
  int64_t size = 0;
  // Last modification, seconds since the Unix epoch.
  int64_t mtime = 0;
};

// The kind of a Windows file from its attributes and, for a reparse point, its
// reparse tag (size and mtime are left alone). Portable, so both builds test it.
FileInfo windowsFileKind(uint32_t attributes, uint32_t reparseTag);

struct DirEntry {
  std::string name;
  FileInfo info;
};

// Details of path itself: a final link is not followed.
Err statPath(const std::string& path, FileInfo& info);
bool pathExists(const std::string& path);
// Whether err says that a file or folder does not exist; that one already does.
bool isNotExist(const Err& err);
// How an error of a file operation begins: "no se pudo crear la carpeta" for
// "mkdir", and so on; an operation it does not know (a system call's name)
// stays as it is.
std::string failedFileAction(std::string_view op);
bool isExist(const Err& err);
// Whether err says that the disk (or the user's quota on it) is full.
bool isDiskFull(const Err& err);

// Creates path and any missing parents. perm applies on POSIX (on Windows the
// folder inherits its access rules).
Err mkdirAll(const std::string& path, int perm = 0700);
Err removeFile(const std::string& path);
// Removes an empty folder.
Err removeDir(const std::string& path);
// Renames from to to, replacing an existing file in one step.
Err renameReplace(const std::string& from, const std::string& to);
// The folder's entries without "." and "..", sorted by name (byte order).
// Entries whose details cannot be read are still listed, with info left empty.
Err listDir(const std::string& path, std::vector<DirEntry>& entries);

Err readFile(const std::string& path, std::string& data);
// Creates or truncates path and writes data.
Err writeFile(const std::string& path, std::string_view data, int perm = 0600);

// An open file, closed when it goes out of scope.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool isOpen() const { return handle_ != -1; }
  const std::string& path() const { return path_; }
  // Reads up to n bytes; got == 0 without error means end of file.
  Err read(void* buf, size_t n, size_t& got);
  // Writes all n bytes.
  Err write(const void* buf, size_t n);
  Err write(std::string_view data) { return write(data.data(), data.size()); }
  Err seek(int64_t offset);
  Err position(int64_t& pos);
  Err size(int64_t& size);
  // Last modification, seconds since the Unix epoch.
  Err modTime(int64_t& mtime);
  // Flushes what was written to the disk itself, so that a power cut after a
  // later rename cannot leave the new name on an empty or partial file.
  Err sync();
  Err close();

  // Used by the platform code only.
  intptr_t handle_ = -1;
  std::string path_;
};

// Opens an existing file for reading (others may read, write and delete it).
Err openRead(const std::string& path, File& f);

// The error, recognisable with isError, of a link (symbolic link or junction)
// found where a folder or file of its own was expected.
extern const Err errLink;
// Opens a folder to list it with listOpenFolder. A link in the path's last
// element is refused with errLink, also when the element is swapped for one
// while it is being opened.
Err openFolderNoFollow(const std::string& path, File& f);
// The entries of an open folder, as listDir gives them.
Err listOpenFolder(File& folder, std::vector<DirEntry>& entries);
// Opens an existing regular file for reading (as openRead) without ever
// waiting: a pipe, a device or a folder is refused. A link in the last element
// is refused on POSIX and followed on Windows (so that cloud and deduplicated
// files read as their content): compare finalPath to notice it there.
Err openFileNoWait(const std::string& path, File& f);
// The path of what f is open on as the system resolves it, every link
// followed; on Windows the path within its volume behind the volume's serial
// number (\\5a0f12c3\Rx\a.jpg). Compared with samePathText, never shown.
Err finalPath(const File& f, std::string& path);
// Creates or truncates a file, open for reading and writing.
Err createFile(const std::string& path, File& f, int perm = 0600);
// Creates a file that must not exist yet, open for reading and writing.
Err createExclusive(const std::string& path, File& f, int perm = 0600);
// Removes an existing file and creates path anew, so that the new file never
// keeps the owner and rights of one that someone else placed there.
Err createNewFile(const std::string& path, File& f, int perm = 0600);
// Opens for appending, creating the file when missing; every write lands at the end.
Err openAppend(const std::string& path, File& f, int perm = 0600);
// The same for a file in a folder that someone else may write in (the log,
// which elevated commands write too): a link, or a file with more than one
// name (a hard link whose other name may lie anywhere), under path is removed
// and the file created anew, never written through.
Err openAppendOwn(const std::string& path, File& f, int perm = 0600);
// Creates a new file in dir named from pattern, whose last "*" is replaced by a
// random text ("deflate-*.tmp").
Err createTempFile(const std::string& dir, std::string_view pattern, File& f, std::string& path);

// The absolute, cleaned form of path (relative paths are taken from the
// current folder).
Err absolutePath(const std::string& path, std::string& abs);

// Flushes a folder's entries (new names, renames) to the disk. Windows keeps
// them with the file system's own journal: nothing to do there.
Err syncDir(const std::string& dir);

// Writes data to a file created anew (createNewFile), flushed to the disk
// before it is closed. Used for the ".tmp" files that replace others.
Err writeFileSynced(const std::string& path, std::string_view data, int perm = 0600);
// Writes data to path + ".tmp", flushes it, renames it over path and flushes
// the folder: readers, and the disk after a power cut, find either the old or
// the new file whole.
Err replaceFile(const std::string& path, std::string_view data, int perm = 0600);

// Total bytes of the volume that holds path and the bytes free for the caller.
Err diskUsage(const std::string& path, uint64_t& total, uint64_t& freeForUser);

}  // namespace arcadel

namespace arcadel {
// The error of a function given an empty path (a "not found" error).
Err emptyPathError(std::string_view op);
// errLink, wrapped with the path where the link was found.
Err linkError(std::string_view path);
// Platform part: the system's code for "not found"; a folder's entries in the
// order the system gives them (the path is not empty).
extern const long notFoundCode;
Err listDirEntries(const std::string& path, std::vector<DirEntry>& entries);
// Removes path and, for a folder, everything inside it (links are removed, not followed).
Err removeAll(const std::string& path);
}  // namespace arcadel
