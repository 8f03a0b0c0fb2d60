/*
 * Carries out file and folder operations through the Win32 API, taking std::string paths that are
 * widened before a call and handing failures back as Err values. A failing call's GetLastError
 * code travels with the Err, and isExist, isDiskFull and isNotExist later sort errors by that
 * code. Metadata from path queries, folder listings and open handles passes through infoFrom, so
 * sizes, times and link kinds come out alike. Deletes and renames run once and are repeated while
 * another process briefly holds the file. Open files live in a File, which keeps the Win32 handle
 * as an integer, with -1 meaning not open, next to the path used in error texts.
 */
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "fs.h"
#include "paths.h"
#include "text.h"
#include "wide_win32.h"

namespace arcadel {

static int64_t unixFromFiletime(const FILETIME& ft) {
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  // FILETIME counts 100-nanosecond ticks since 1601, Unix time counts seconds since 1970, and
  // 11644473600 seconds lie between the two. A tick count of 116444736000000000 divides to
  // 11644473600 and gives 0. Fractions of a second are dropped, and earlier dates come out
  // negative.
  return static_cast<int64_t>(u.QuadPart / 10000000ULL) - 11644473600LL;
}

static FileInfo infoFrom(DWORD attrs, DWORD reparseTag, DWORD sizeHigh, DWORD sizeLow, const FILETIME& mtime) {
  FileInfo fi = windowsFileKind(attrs, reparseTag);
  // The high half is widened before the shift, since shifting a 32-bit DWORD by 32 is undefined.
  // High 1 and low 5 give 4294967301.
  fi.size = (int64_t(sizeHigh) << 32) | sizeLow;
  fi.mtime = unixFromFiletime(mtime);
  return fi;
}

// One of the codes isNotExist accepts, so an error carrying it counts as a missing path.
const long notFoundCode = ERROR_PATH_NOT_FOUND;

// Antivirus scanners, indexers and cloud clients open a file right after it
// was written; for that moment Windows refuses to rename or delete it. Such a
// refusal is tried again a few times, about two and a half seconds in all.
static bool transientRefusal(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_ACCESS_DENIED;
}

// Takes the code of a first attempt already made by the caller, and returns the code of the last
// one. Success (0) is no refusal, so it ends the loop at once, as does an error that waiting
// cannot cure. At most seven more attempts follow, after 2470 ms of waiting in total.
template <class F>
static DWORD retryingRefusals(DWORD code, F attempt) {
  static const DWORD delaysMs[] = {20, 50, 100, 200, 400, 700, 1000};
  for (DWORD delay : delaysMs) {
    if (!transientRefusal(code)) break;
    Sleep(delay);
    code = attempt();
  }
  return code;
}

// Describes the last path element itself: a link is reported as a link, not as its target. The
// caller's info stays untouched on failure.
Err statPath(const std::string& path, FileInfo& info) {
  if (path.empty()) return emptyPathError("GetFileAttributesEx");
  std::wstring w = widenPath(path);
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &d)) return windowsError("GetFileAttributesEx", path);
  DWORD tag = 0;
  if (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // Only the directory entry tells the reparse tag.
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileExW(w.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    // A failed lookup leaves the tag at 0 and the call still succeeds, with the kind judged from
    // the attributes alone.
    if (h != INVALID_HANDLE_VALUE) {
      tag = fd.dwReserved0;
      FindClose(h);
    }
  }
  info = infoFrom(d.dwFileAttributes, tag, d.nFileSizeHigh, d.nFileSizeLow, d.ftLastWriteTime);
  return {};
}

// Any failure to read the attributes gives false, so a path this user may not query looks the same
// as a missing one.
bool pathExists(const std::string& path) {
  return !path.empty() && GetFileAttributesW(widenPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool isExist(const Err& err) {
  long code = sysCodeOf(err);
  return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
}

bool isDiskFull(const Err& err) {
  constexpr long diskQuotaExceeded = 1295;  // ERROR_DISK_QUOTA_EXCEEDED, missing from MinGW's headers
  long code = sysCodeOf(err);
  return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL || code == diskQuotaExceeded;
}

// Wider than a missing file: a name Windows cannot accept and a network server that is not found
// count as well.
bool isNotExist(const Err& err) {
  long code = sysCodeOf(err);
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME ||
         code == ERROR_BAD_NETPATH;
}

// Creates missing parents first by calling itself on the parent until it meets a folder that
// exists. An existing folder is success, while an existing file gives an error isExist recognises.
// The mode argument has no effect here.
Err mkdirAll(const std::string& path, int) {
  if (path.empty()) return emptyPathError("mkdir");
  DWORD attrs = GetFileAttributesW(widenPath(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return windowsError("mkdir", path, ERROR_ALREADY_EXISTS);
  }
  std::string parent = dirName(path);
  if (parent != path && parent != "." && !(parent.size() <= 3 && winpath::volumeNameLen(parent) == 2)) {
    if (Err e = mkdirAll(parent, 0)) return e;
  }
  if (!CreateDirectoryW(widenPath(path).c_str(), nullptr)) {
    // The code is saved before the attribute query can overwrite it. If another process made the
    // folder since the first check, the result is still success.
    DWORD code = GetLastError();
    attrs = GetFileAttributesW(widenPath(path).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return windowsError("mkdir", path, code);
  }
  return {};
}

// One deletion attempt, returning 0 or the Win32 error code, which is the form retryingRefusals
// expects.
static DWORD deleteOnce(const std::wstring& w) {
  if (DeleteFileW(w.c_str())) return 0;
  DWORD code = GetLastError();
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (code == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY)) {
    // A read-only file is deleted as Explorer would, after clearing the flag.
    SetFileAttributesW(w.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
    if (DeleteFileW(w.c_str())) return 0;
    code = GetLastError();
    // The file is still there, so it gets its read-only flag back before the failure is reported.
    SetFileAttributesW(w.c_str(), attrs);
  }
  return code;
}

Err removeFile(const std::string& path) {
  if (path.empty()) return emptyPathError("remove");
  std::wstring w = widenPath(path);
  DWORD code = deleteOnce(w);
  if (!code) return {};
  // A folder is no file to delete, and waiting will not change that.
  DWORD attrs = GetFileAttributesW(w.c_str());
  // An access-denied code for a folder looks like a passing refusal and would cost the full wait.
  // Unreadable attributes do not rule out a file, so that case is still retried.
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY))
    code = retryingRefusals(code, [&] { return deleteOnce(w); });
  if (code) return windowsError("remove", path, code);
  return {};
}

// Windows removes a folder this way only when it is empty, so contents must go first. There is no
// retry here.
Err removeDir(const std::string& path) {
  if (path.empty()) return emptyPathError("remove");
  if (!RemoveDirectoryW(widenPath(path).c_str())) return windowsError("remove", path);
  return {};
}

// An existing destination file is replaced. Copying is not allowed as a fallback, so a file cannot
// be moved to another volume: the temporary file must be on the destination's volume.
Err renameReplace(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return emptyPathError("rename");
  std::wstring f = widenPath(from), t = widenPath(to);
  auto attempt = [&]() -> DWORD {
    return MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : GetLastError();
  };
  DWORD code = attempt();
  // A folder in the way stays in the way.
  DWORD attrs = GetFileAttributesW(t.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) code = retryingRefusals(code, attempt);
  // Built by hand because the message names both paths; the code is passed along so that the error
  // can still be classified.
  if (code)
    return osError(
        format("%s %s a %s: %s", failedFileAction("rename"), shownText(from), shownText(to), windowsMessage(code)),
        long(code));
  return {};
}

// Appends to entries without clearing it and keeps the order the file system gives. After an error
// part way, the entries already read remain in the vector.
Err listDirEntries(const std::string& path, std::vector<DirEntry>& entries) {
  WIN32_FIND_DATAW fd;
  HANDLE h =
      FindFirstFileExW(widenPath(joinPath(path, "*")).c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // Ordinary folders yield at least "." and "..", but the root of an empty drive has neither and
    // so reports that no file was found.
    if (code == ERROR_FILE_NOT_FOUND) {
      // No entry at all: the folder exists but is empty, unless it is missing.
      DWORD attrs = GetFileAttributesW(widenPath(path).c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
    }
    return windowsError("open", path, code);
  }
  do {
    std::wstring name = fd.cFileName;
    // In a do-while loop, continue goes to the FindNextFileW condition, so skipping a name still
    // advances the search.
    if (name == L"." || name == L"..") continue;
    DirEntry de;
    de.name = narrow(name);
    // dwReserved0 holds the reparse tag of a reparse point.
    de.info = infoFrom(fd.dwFileAttributes, fd.dwReserved0, fd.nFileSizeHigh, fd.nFileSizeLow, fd.ftLastWriteTime);
    entries.push_back(std::move(de));
  } while (FindNextFileW(h, &fd));
  // Read before FindClose, which could replace the code. Running out of entries also ends the loop
  // through a failed call, so the code alone tells a full listing from a broken one.
  DWORD code = GetLastError();
  FindClose(h);
  if (code != ERROR_NO_MORE_FILES) return windowsError("readdir", path, code);
  return {};
}

static HANDLE H(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Other processes may read, write, rename or delete the file while it is open here.
static const DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

static File adopt(HANDLE h, const std::string& path) {
  File f;
  f.handle_ = reinterpret_cast<intptr_t>(h);
  f.path_ = path;
  return f;
}

// Two handles mean the same object when volume serial number and 64-bit file index agree. Both
// must be open during the comparison, because an index can be reused after deletion. A failed
// query counts as different.
static bool sameObject(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x, y;
  return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

// Refuses a link as the last element; links higher up in the path are still followed. The caller's
// f is replaced only after the checks have passed.
Err openFolderNoFollow(const std::string& path, File& f) {
  if (path.empty()) return emptyPathError("open");
  std::wstring w = widenPath(path);
  // First the last element itself, not what a link there leads to: opened so
  // (attributes only), a cloud folder is not filled in either.
  HANDLE self = CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, shareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (self == INVALID_HANDLE_VALUE) return windowsError("open", path);
  // Stays open until the comparison below, so the file index it is compared by cannot pass to
  // another folder meanwhile.
  File selfFile = adopt(self, path);
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!GetFileInformationByHandleEx(self, FileAttributeTagInfo, &tag, sizeof tag)) return windowsError("open", path);
  // The attribute alone says only that this is some reparse point; the tag is needed to tell a
  // link from other kinds.
  FileInfo kind = windowsFileKind(tag.FileAttributes, tag.ReparseTag);
  if (kind.isLink) return linkError(path);
  if (!kind.isDir) return windowsError("open", path, ERROR_DIRECTORY);
  // Then the folder as a folder is listed; the same one, or the element was
  // swapped for a link in between.
  HANDLE h = CreateFileW(w.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, shareAll, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return windowsError("open", path);
  File opened = adopt(h, path);
  if (!sameObject(self, h)) return linkError(path);
  f = std::move(opened);
  return {};
}

// Reads through the handle, not the path, so a folder swapped after openFolderNoFollow is not
// listed in its place. On an error, entries may hold a partial, unsorted list.
Err listOpenFolder(File& folder, std::vector<DirEntry>& entries) {
  entries.clear();
  // FILE_ID_BOTH_DIR_INFO entries, 8-byte aligned.
  std::vector<uint64_t> buf(64 * 1024 / sizeof(uint64_t));
  // The restart class rewinds the listing, so the same handle can be listed again. Later calls use
  // the plain class and continue where the last buffer ended.
  FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(H(folder.handle_), cls, buf.data(), DWORD(buf.size() * sizeof(uint64_t)))) {
      DWORD code = GetLastError();
      if (code == ERROR_NO_MORE_FILES) break;
      return windowsError("readdir", folder.path(), code);
    }
    cls = FileIdBothDirectoryInfo;
    const char* p = reinterpret_cast<const char*>(buf.data());
    for (;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(p);
      // The length is in bytes and the name has no terminating null: "a.jpg" has length 10, hence
      // 5 characters.
      std::wstring_view name(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        DirEntry de;
        de.name = narrow(name);
        FILETIME mtime{e->LastWriteTime.LowPart, DWORD(e->LastWriteTime.HighPart)};
        // For a reparse point, EaSize holds its reparse tag (as dwReserved0 of FindFirstFile).
        DWORD tag = (e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? e->EaSize : 0;
        de.info = infoFrom(e->FileAttributes, tag, DWORD(e->EndOfFile.HighPart), e->EndOfFile.LowPart, mtime);
        entries.push_back(std::move(de));
      }
      // Offset 0 marks the last entry of this buffer, not of the folder; the outer loop then asks
      // for more.
      if (!e->NextEntryOffset) break;
      p += e->NextEntryOffset;
    }
  }
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return {};
}

// Accepts disk files only. Links are followed, and f keeps its old value when a check fails.
Err openFileNoWait(const std::string& path, File& f) {
  if (path.empty()) return emptyPathError("open");
  HANDLE h = CreateFileW(widenPath(path).c_str(), GENERIC_READ, shareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return windowsError("open", path);
  File opened = adopt(h, path);
  BY_HANDLE_FILE_INFORMATION info;
  // Pipes and devices are turned away before anything is read, since a read from them could block.
  if (GetFileType(h) != FILE_TYPE_DISK) return windowsError("open", path, ERROR_BAD_FILE_TYPE);
  if (!GetFileInformationByHandle(h, &info)) return windowsError("open", path);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return windowsError("open", path, ERROR_DIRECTORY);
  f = std::move(opened);
  return {};
}

Err finalPath(const File& f, std::string& path) {
  // The path within its volume that the file was opened by once every link on
  // the way was followed, behind the volume's serial number: "\\5a0f12c3\Rx\a.jpg".
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(H(f.handle_), &info)) return windowsError("GetFileInformationByHandle", f.path());
  // The extra element leaves room for the length field before the name: 8193 elements of 8 bytes
  // make 65544, enough for 32767 characters (65534 bytes) and the 4-byte length.
  std::vector<uint64_t> buf(65536 / sizeof(uint64_t) + 1);
  if (!GetFileInformationByHandleEx(H(f.handle_), FileNameInfo, buf.data(), DWORD(buf.size() * sizeof(uint64_t))))
    return windowsError("GetFileInformationByHandleEx", f.path());
  const auto* name = reinterpret_cast<const FILE_NAME_INFO*>(buf.data());
  char volume[16];
  snprintf(volume, sizeof volume, "\\\\%08lx", static_cast<unsigned long>(info.dwVolumeSerialNumber));
  // FileNameInfo gives the path without its drive, so the serial number in front keeps equal paths
  // on two volumes apart.
  path = volume + narrow(std::wstring_view(name->FileName, name->FileNameLength / sizeof(wchar_t)));
  return {};
}

// May deliver fewer bytes than asked, so callers loop until got is 0 without an error, which means
// the end.
Err File::read(void* buf, size_t n, size_t& got) {
  got = 0;
  if (handle_ == -1) return newError("read: file not open");
  // ReadFile takes a 32-bit count. Without the cap, a request of 4294967296 bytes would be cut to
  // 0 and look like the end of the file.
  DWORD want = n > 0x40000000 ? 0x40000000 : DWORD(n);
  DWORD r = 0;
  if (!ReadFile(H(handle_), buf, want, &r, nullptr)) {
    DWORD code = GetLastError();
    // A pipe whose writer has closed is a normal end of input.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return {};
    return windowsError("read", path_, code);
  }
  got = r;
  return {};
}

// Returns success once the whole buffer is written, in pieces of at most 1 GiB: 3 GiB takes at
// least three calls. After a failure, the earlier pieces stay in the file.
Err File::write(const void* buf, size_t n) {
  if (handle_ == -1) return newError("write: file not open");
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    DWORD chunk = n > 0x40000000 ? 0x40000000 : DWORD(n);
    DWORD w = 0;
    if (!WriteFile(H(handle_), p, chunk, &w, nullptr)) return windowsError("write", path_);
    p += w;
    n -= w;
  }
  return {};
}

Err File::seek(int64_t offset) {
  LARGE_INTEGER li;
  li.QuadPart = offset;
  if (!SetFilePointerEx(H(handle_), li, nullptr, FILE_BEGIN)) return windowsError("seek", path_);
  return {};
}

Err File::position(int64_t& pos) {
  LARGE_INTEGER zero, out;
  zero.QuadPart = 0;
  // Moving by zero from the current position changes nothing and reports where it is.
  if (!SetFilePointerEx(H(handle_), zero, &out, FILE_CURRENT)) return windowsError("seek", path_);
  pos = out.QuadPart;
  return {};
}

Err File::size(int64_t& size) {
  LARGE_INTEGER li;
  if (!GetFileSizeEx(H(handle_), &li)) return windowsError("stat", path_);
  size = li.QuadPart;
  return {};
}

Err File::modTime(int64_t& mtime) {
  FILETIME ft;
  if (!GetFileTime(H(handle_), nullptr, nullptr, &ft)) return windowsError("stat", path_);
  mtime = unixFromFiletime(ft);
  return {};
}

// Needs a handle opened for writing; Windows refuses to flush one from openRead.
Err File::sync() {
  if (handle_ == -1) return newError("sync: file not open");
  if (!FlushFileBuffers(H(handle_))) return windowsError("sync", path_);
  return {};
}

// Does nothing and reports success, so its result says nothing about folder entries having reached
// the disk.
Err syncDir(const std::string&) { return {}; }

Err absolutePath(const std::string& path, std::string& abs) {
  if (path.empty()) return windowsError("GetFullPathName", path, ERROR_INVALID_NAME);
  std::wstring w = widen(path);
  // With no buffer the call returns the size including the terminating null; the second call
  // returns the length without it. For C:\a that is 5, then 4, and the resize drops the spare
  // character. A second result that does not fit means the path grew in between.
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  std::wstring out(n, L'\0');
  if (n == 0 || (n = GetFullPathNameW(w.c_str(), n, out.data(), nullptr)) == 0 || n >= out.size())
    return windowsError("GetFullPathName", path);
  out.resize(n);
  abs = cleanPath(narrow(out));
  return {};
}

Err File::close() {
  if (handle_ == -1) return {};
  BOOL ok = CloseHandle(H(handle_));
  // Cleared even when closing failed, so a second close does nothing and cannot hit a handle
  // number Windows has since reused.
  handle_ = -1;
  if (!ok) return windowsError("close", path_);
  return {};
}

// Shared by the plain openers. f changes only on success, and errOut, when given, is set only on
// failure.
static Err openWith(const std::string& path, DWORD access, DWORD disposition, File& f, DWORD* errOut = nullptr) {
  if (path.empty()) {
    if (errOut) *errOut = ERROR_PATH_NOT_FOUND;
    return emptyPathError("open");
  }
  HANDLE h = CreateFileW(widenPath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (errOut) *errOut = code;
    return windowsError("open", path, code);
  }
  f = File();
  f.handle_ = reinterpret_cast<intptr_t>(h);
  f.path_ = path;
  return {};
}

Err openRead(const std::string& path, File& f) { return openWith(path, GENERIC_READ, OPEN_EXISTING, f); }

// An existing file is emptied as soon as it is opened.
Err createFile(const std::string& path, File& f, int) {
  return openWith(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, f);
}

// The existence check and the creation are one step, so of two processes using the same name one
// gets an error that isExist recognises.
Err createExclusive(const std::string& path, File& f, int) {
  return openWith(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, f);
}

Err openAppend(const std::string& path, File& f, int) {
  // Append-only access: the system puts every write at the current end, so
  // lines of several processes do not overwrite each other.
  return openWith(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS, f);
}

// Opens for appending only a regular file with a single name, so log lines cannot land in a file
// reached through a symbolic or hard link. With a hard link (two names), the first pass removes
// this name and the second creates a new file. If the second pass also meets something else, the
// call gives up with ERROR_FILE_EXISTS.
Err openAppendOwn(const std::string& path, File& f, int) {
  if (path.empty()) return emptyPathError("open");
  std::wstring w = widenPath(path);
  for (int attempt = 0; attempt < 2; attempt++) {
    HANDLE h = CreateFileW(w.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return windowsError("open", path);
    BY_HANDLE_FILE_INFORMATION bh;
    if (GetFileInformationByHandle(h, &bh) && !(bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        !(bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && bh.nNumberOfLinks == 1) {
      f = File();
      f.handle_ = reinterpret_cast<intptr_t>(h);
      f.path_ = path;
      return {};
    }
    // Closed before the removal, since an open handle can keep a deleted name occupied and block
    // the next pass.
    CloseHandle(h);
    // Not a file of its own: the name goes, whatever it leads to stays.
    if (Err e = removeFile(path); e && !isNotExist(e)) return e;
  }
  return windowsError("open", path, ERROR_FILE_EXISTS);
}

Err diskUsage(const std::string& path, uint64_t& total, uint64_t& freeForUser) {
  total = freeForUser = 0;
  if (path.empty()) return emptyPathError("GetDiskFreeSpaceEx");
  ULARGE_INTEGER avail, tot, totalFree;
  if (!GetDiskFreeSpaceExW(widen(path).c_str(), &avail, &tot, &totalFree))
    return windowsError("GetDiskFreeSpaceEx", path);
  total = tot.QuadPart;
  // The space available to this user, which a quota can make smaller than the free space of the
  // whole disk.
  freeForUser = avail.QuadPart;
  return {};
}

}  // namespace arcadel
