// Holds a file open as an antivirus scanner does: reading, letting others read
// and write it but not rename or delete it.
//
//   holdopen HOLD MS [TRIGGER [GONE]]
//
// Writes "esperando HOLD", waits (up to two minutes) until a file matches the
// pattern TRIGGER (HOLD when not given), then opens the first file that matches
// HOLD, writes "abierto NAME"
// to standard output, waits until no file matches GONE (when given), holds the
// file MS milliseconds longer, closes it and writes "cerrado". Patterns are
// Windows wildcards in the last element only ("C:\copias\*.comprobando").
// Exit status 0 once the file was held, 1 when nothing matched in time.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::wstring wide(const char* s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  std::wstring w(size_t(n > 0 ? n - 1 : 0), L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
  return w;
}

// The full path of the first file that matches pattern, or "".
std::wstring firstMatch(const std::wstring& pattern) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return L"";
  std::wstring found;
  do {
    if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      found = fd.cFileName;
      break;
    }
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  if (found.empty()) return L"";
  size_t slash = pattern.find_last_of(L"\\/");
  return slash == std::wstring::npos ? found : pattern.substr(0, slash + 1) + found;
}

void say(const char* what, const std::wstring& name) {
  int n = WideCharToMultiByte(CP_UTF8, 0, name.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s(size_t(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, name.c_str(), -1, s.data(), n, nullptr, nullptr);
  std::printf("%s %s\n", what, s.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "uso: holdopen HOLD MS [TRIGGER [GONE]]\n");
    return 2;
  }
  std::wstring hold = wide(argv[1]);
  DWORD ms = DWORD(std::strtoul(argv[2], nullptr, 10));
  std::wstring trigger = argc > 3 && argv[3][0] ? wide(argv[3]) : hold;
  std::wstring gone = argc > 4 ? wide(argv[4]) : L"";

  say("esperando", hold);
  ULONGLONG deadline = GetTickCount64() + 120000;
  HANDLE h = INVALID_HANDLE_VALUE;
  std::wstring path;
  while (h == INVALID_HANDLE_VALUE) {
    if (GetTickCount64() > deadline) return 1;
    if (!firstMatch(trigger).empty() && !(path = firstMatch(hold)).empty())
      h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) Sleep(1);
  }
  say("abierto", path);
  while (!gone.empty() && !firstMatch(gone).empty() && GetTickCount64() < deadline) Sleep(1);
  Sleep(ms);
  CloseHandle(h);
  say("cerrado", path);
  return 0;
}
