#include <windows.h>

#include <cstring>

#include "console.h"
#include "wide_win32.h"

namespace arcadel {

bool validStd(intptr_t handle) {
  HANDLE h = reinterpret_cast<HANDLE>(handle);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  SetLastError(0);
  DWORD type = GetFileType(h);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return false;
  return type == FILE_TYPE_DISK || type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE;
}

// arcadel.exe is a console program: started from a shell it inherits the
// shell's console (the shell waits and leaves it the input), and started from
// Explorer it gets a console window from Windows. Its windowless twin
// arcadel-silent.exe (the nightly task's) starts without any console and
// attaches to its parent's or opens one here.
void consoleSetup(bool own) {
  // Looked up by name at the first call, as the program must also start where
  // the console functions are missing.
  HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
  using AttachFn = BOOL(WINAPI*)(DWORD);
  using AllocFn = BOOL(WINAPI*)();
  using TitleFn = BOOL(WINAPI*)(LPCWSTR);
  using ListFn = DWORD(WINAPI*)(LPDWORD, DWORD);
  auto proc = [&](const char* name) { return k32 ? reinterpret_cast<void*>(GetProcAddress(k32, name)) : nullptr; };
  auto title = reinterpret_cast<TitleFn>(proc("SetConsoleTitleW"));
  if (validStd(reinterpret_cast<intptr_t>(GetStdHandle(STD_OUTPUT_HANDLE)))) {
    // A console that Windows opened for this process alone (a double click)
    // is the program's own window: it gets the program's name as its title.
    auto list = reinterpret_cast<ListFn>(proc("GetConsoleProcessList"));
    DWORD ids[2];
    if (own && list && title && list(ids, 2) == 1) title(L"Arcadel");
    return;
  }
  auto attach = reinterpret_cast<AttachFn>(proc("AttachConsole"));
  auto alloc = reinterpret_cast<AllocFn>(proc("AllocConsole"));
  if (!attach || !attach(ATTACH_PARENT_PROCESS)) {
    if (!own || !alloc || !alloc()) return;
    if (title) title(L"Arcadel");
  }
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (out != INVALID_HANDLE_VALUE) {
    SetStdHandle(STD_OUTPUT_HANDLE, out);
    SetStdHandle(STD_ERROR_HANDLE, out);
  }
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  if (in != INVALID_HANDLE_VALUE) SetStdHandle(STD_INPUT_HANDLE, in);
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
}

static bool writeHandle(DWORD which, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  DWORD mode;
  if (GetConsoleMode(h, &mode)) {
    // A console shows UTF-16 text whatever its code page.
    std::wstring w = widen(text);
    const wchar_t* p = w.data();
    size_t n = w.size();
    while (n > 0) {
      DWORD done = 0;
      DWORD chunk = n > 8192 ? 8192 : DWORD(n);
      if (!WriteConsoleW(h, p, chunk, &done, nullptr) || done == 0) return false;
      p += done;
      n -= done;
    }
    return true;
  }
  const char* p = text.data();
  size_t n = text.size();
  while (n > 0) {
    DWORD done = 0;
    if (!WriteFile(h, p, DWORD(n), &done, nullptr)) return false;
    p += done;
    n -= done;
  }
  return true;
}

bool writeStdout(std::string_view text) { return writeHandle(STD_OUTPUT_HANDLE, text); }
bool writeStderr(std::string_view text) { return writeHandle(STD_ERROR_HANDLE, text); }

// Console input arrives as UTF-16; what does not fit the caller's buffer waits here.
static std::string pendingInput;

Err readStdin(void* buf, size_t n, size_t& got) {
  got = 0;
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};
  DWORD mode;
  if (pendingInput.empty() && GetConsoleMode(h, &mode)) {
    wchar_t wbuf[1024];
    DWORD r = 0;
    if (!ReadConsoleW(h, wbuf, 1024, &r, nullptr)) return windowsError("read", "CONIN$");
    pendingInput = narrow(std::wstring_view(wbuf, r));
    // Ctrl+Z at the start of a line ends the input, as for a redirected file.
    if (pendingInput.rfind("\x1a", 0) == 0) pendingInput.clear();
    if (pendingInput.empty()) return {};
  }
  if (!pendingInput.empty()) {
    got = n < pendingInput.size() ? n : pendingInput.size();
    std::memcpy(buf, pendingInput.data(), got);
    pendingInput.erase(0, got);
    return {};
  }
  DWORD r = 0;
  if (!ReadFile(h, buf, n > 0x40000000 ? 0x40000000 : DWORD(n), &r, nullptr)) {
    DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return {};
    return windowsError("read", "stdin", code);
  }
  got = r;
  return {};
}

bool stdinIsConsole() {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

size_t consoleColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
  return size_t(info.srWindow.Right - info.srWindow.Left + 1);
}

void discardTypedAhead() {
  if (!stdinIsConsole()) return;
  FlushConsoleInputBuffer(GetStdHandle(STD_INPUT_HANDLE));
  pendingInput.clear();
}

}  // namespace arcadel
