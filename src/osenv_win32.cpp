#include <windows.h>
#include <shellapi.h>

#include "osenv.h"
#include "wide_win32.h"

namespace arcadel {

bool loadLibrariesFromSystemOnly() {
  // The libraries that are not always in memory (bcrypt, crypt32, odbc32) are
  // loaded on first use, after this. Windows 7 has the function only with
  // update KB2533623: looked up here rather than imported, so that the program
  // starts without it too and can say what is missing.
  using SetDirectories = BOOL(WINAPI*)(DWORD);
  auto setDirectories = reinterpret_cast<SetDirectories>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
  return setDirectories && setDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

bool lookupEnv(const std::string& name, std::string& value) {
  std::wstring wname = widen(name);
  SetLastError(0);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    value.clear();
    return true;
  }
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  buf.resize(n);
  value = narrow(buf);
  return true;
}

std::string getEnv(const std::string& name) {
  std::string v;
  lookupEnv(name, v);
  return v;
}

void setEnv(const std::string& name, const std::string& value) {
  SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
}

void unsetEnv(const std::string& name) { SetEnvironmentVariableW(widen(name).c_str(), nullptr); }

std::vector<std::string> environment() {
  std::vector<std::string> vars;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return vars;
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) vars.push_back(narrow(p));
  FreeEnvironmentStringsW(block);
  return vars;
}

std::vector<std::string> commandLineArgs(int, char**) {
  std::vector<std::string> args;
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!argv) return args;
  for (int i = 1; i < n; i++) args.push_back(narrow(argv[i]));
  LocalFree(argv);
  return args;
}

Err executablePath(std::string& path) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return windowsError("GetModuleFileName");
    if (n < buf.size()) {
      buf.resize(n);
      path = narrow(buf);
      return {};
    }
    buf.resize(buf.size() * 2);
  }
}

std::string defaultProgramData() { return "C:\\ProgramData"; }

std::string defaultProgramFiles() { return "C:\\Program Files"; }

Err systemFolder(std::string& dir) {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return windowsError("GetSystemDirectory");
  dir = narrow(std::wstring_view(buf, n));
  return {};
}

std::string currentUserName() {
  wchar_t buf[257];
  DWORD n = 257;
  if (!GetUserNameW(buf, &n)) return "";
  return narrow(std::wstring_view(buf, n ? n - 1 : 0));
}

}  // namespace arcadel
