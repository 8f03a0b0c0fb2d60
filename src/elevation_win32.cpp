#include <windows.h>
#include <shellapi.h>

#include "elevation.h"
#include "osenv.h"
#include "paths.h"
#include "program.h"
#include "subprocess.h"
#include "wide_win32.h"

namespace arcadel {

bool isElevated() {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

Err relaunchElevated(const std::vector<std::string>& args) {
  std::string exe;
  if (Err e = executablePath(exe)) return e;
  std::wstring file = widen(exe), params = widen(joinWindowsArgs(args)), dir = widen(dirName(exe));
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC;  // this process may end right after
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = params.c_str();
  info.lpDirectory = dir.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (ShellExecuteExW(&info)) return {};
  DWORD code = GetLastError();
  if (code == ERROR_CANCELLED) return errUACDeclined;
  return windowsError("ShellExecuteEx runas", exe, code);
}

}  // namespace arcadel
