#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <vector>

#include "fs.h"
#include "links.h"
#include "paths.h"
#include "test_util.h"
#include "text.h"
#include "wide_win32.h"
#include "win32_test_util.h"

namespace arcadel {

namespace {

// A junction, as "mklink /J" makes it: a folder with a mount-point reparse
// point that names the target in the system's form and as shown.
bool makeJunction(const std::string& target, const std::string& link, std::string& why) {
  std::wstring substitute = L"\\??\\" + widen(target), print = widen(target);
  if (!CreateDirectoryW(widen(link).c_str(), nullptr)) {
    why = windowsMessage(GetLastError());
    return false;
  }
  HANDLE h = CreateFileW(widen(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    why = windowsMessage(GetLastError());
    RemoveDirectoryW(widen(link).c_str());
    return false;
  }
  // REPARSE_DATA_BUFFER with its MountPointReparseBuffer (ntifs.h).
  const WORD subBytes = WORD(substitute.size() * 2), printBytes = WORD(print.size() * 2);
  std::vector<WORD> buf(8 + (subBytes + printBytes + 4) / 2, 0);
  DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  memcpy(buf.data(), &tag, 4);
  buf[2] = WORD(8 + subBytes + 2 + printBytes + 2);  // ReparseDataLength
  buf[4] = 0;                                        // SubstituteNameOffset
  buf[5] = subBytes;
  buf[6] = WORD(subBytes + 2);  // PrintNameOffset
  buf[7] = printBytes;
  memcpy(&buf[8], substitute.c_str(), subBytes);
  memcpy(reinterpret_cast<char*>(&buf[8]) + subBytes + 2, print.c_str(), printBytes);
  DWORD got = 0;
  BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), DWORD(8 + buf[2]), nullptr, 0, &got, nullptr);
  if (!ok) why = windowsMessage(GetLastError());
  CloseHandle(h);
  if (!ok) RemoveDirectoryW(widen(link).c_str());
  return ok;
}

// Wine runs programs of the host too, but neither waits for them nor gives
// their exit status: the caller waits for what they do.
void runOnHost(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;  // the tests' paths have no blanks
  std::wstring cmd = widen(line), program = L"Z:" + widen(argv[0]);
  for (wchar_t& c : program)
    if (c == L'/') c = L'\\';
  // Its own standard handles: given the test's, Wine loses what the test
  // writes to standard error afterwards.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = si.hStdOutput = si.hStdError = nul;
  PROCESS_INFORMATION pi;
  BOOL started = CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  CloseHandle(nul);
  if (!started) return;
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}

template <class F>
bool waitFor(F done) {
  for (int i = 0; i < 500; i++) {
    if (done()) return true;
    Sleep(10);
  }
  return false;
}

std::string hostPath(const std::string& path) {
  using UnixName = char*(CDECL*)(const wchar_t*);
  auto unixName = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!unixName) return "";
  char* name = unixName(widen(path).c_str());
  if (!name) return "";
  std::string out = name;
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

}  // namespace

bool makeLink(const std::string& target, const std::string& link, bool file, std::string& why) {
  if (underWine()) {
    // Wine shows a host link to a folder as a reparse point, one to a file as the file.
    std::string from = hostPath(target), to = hostPath(link);
    if (from.empty() || to.empty()) return false;
    runOnHost({"/bin/ln", "-s", from, to});
    return waitFor([&] { return pathExists(link); });
  }
  if (!file) return makeJunction(target, link, why);
  if (CreateSymbolicLinkW(widen(link).c_str(), widen(target).c_str(), 0x2 /* unprivileged, in developer mode */))
    return true;
  why = windowsMessage(GetLastError());
  return false;
}

void removeLink(const std::string& link) {
  if (underWine()) {
    // Wine's RemoveDirectory would remove the folder that the link leads to.
    std::string to = hostPath(link);
    if (!to.empty()) runOnHost({"/bin/rm", "-f", to});
    waitFor([&] { return !pathExists(link); });
    return;
  }
  if (!RemoveDirectoryW(widen(link).c_str())) DeleteFileW(widen(link).c_str());
}

}  // namespace arcadel

using namespace arcadel;

TEST(TestLinks, AreLinksToTheFileLayer) {
  TempDir t;
  must(mkdirAll(t / "carpeta"));
  must(writeFile(t / "archivo", "x"));
  for (bool file : {false, true}) {
    std::string link = t / (file ? "enlace-archivo" : "enlace-carpeta"), why;
    if (!makeLink(t / (file ? "archivo" : "carpeta"), link, file, why)) {
      // Windows makes a symbolic link to a file only for an administrator or in developer mode.
      EXPECT_TRUE(file && !underWine()) << why;
      continue;
    }
    FileInfo info;
    ASSERT_FALSE(statPath(link, info));
    EXPECT_EQ(info.isLink, !(file && underWine()));
    removeLink(link);
    EXPECT_FALSE(pathExists(link));
  }
  EXPECT_TRUE(pathExists(t / "carpeta"));
  EXPECT_TRUE(pathExists(t / "archivo"));
}
