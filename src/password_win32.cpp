#include <windows.h>

#include "password.h"
#include "wide_win32.h"

namespace arcadel {

// The console and mode to put back if Ctrl+C or closing the window ends the
// process mid-entry (the mode belongs to the console, not to the process).
static HANDLE savedInput = INVALID_HANDLE_VALUE;
static DWORD savedMode = 0;

static BOOL WINAPI restoreConsoleMode(DWORD) {
  SetConsoleMode(savedInput, savedMode);
  return FALSE;  // the default handling goes on
}

namespace {

struct SilentConsole {
  bool active = false;

  Err enter() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode;
    if (!GetConsoleMode(in, &mode)) return windowsError("GetConsoleMode");
    savedInput = in;
    savedMode = mode;
    SetConsoleCtrlHandler(restoreConsoleMode, TRUE);
    active = true;
    // No echo, no line editing; Ctrl+C keeps its meaning.
    DWORD silent = (mode & ~DWORD(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT)) | ENABLE_PROCESSED_INPUT;
    if (!SetConsoleMode(in, silent)) return windowsError("SetConsoleMode");
    return {};
  }

  ~SilentConsole() {
    if (!active) return;
    SetConsoleMode(savedInput, savedMode);
    SetConsoleCtrlHandler(restoreConsoleMode, FALSE);
  }
};

}  // namespace

Err readConsolePassword(std::string& typed, bool& eof) {
  typed.clear();
  eof = false;
  SilentConsole console;
  if (Err e = console.enter()) return e;
  wchar_t high = 0;  // first half of a surrogate pair
  for (;;) {
    wchar_t c;
    DWORD got = 0;
    if (!ReadConsoleW(savedInput, &c, 1, &got, nullptr)) return windowsError("read", "CONIN$");
    if (got == 0) {
      eof = true;
      return {};
    }
    if (c >= 0xD800 && c <= 0xDBFF) {
      high = c;
      continue;
    }
    wchar_t pair[2] = {high, c};
    bool joined = high != 0 && c >= 0xDC00 && c <= 0xDFFF;
    high = 0;
    std::string key = joined ? narrow(std::wstring_view(pair, 2)) : narrow(std::wstring_view(&c, 1));
    if (passwordKey(typed, key)) return {};
  }
}

}  // namespace arcadel
