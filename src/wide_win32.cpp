#include "wide_win32.h"

#include "paths.h"
#include "fs.h"
#include "text.h"

namespace arcadel {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string fromCodePage(std::string_view s, UINT codePage) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(codePage, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(size_t(n), L'\0');
  MultiByteToWideChar(codePage, 0, s.data(), int(s.size()), w.data(), n);
  return narrow(w);
}

std::wstring widenPath(std::string_view path) { return widen(winpath::extendedLength(path)); }

std::string windowsMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string msg;
  if (n && buf) msg = trimSpace(narrow(std::wstring_view(buf, n)));
  if (buf) LocalFree(buf);
  if (msg.empty()) msg = format("Winapi error #%d", code);
  return msg;
}

Err windowsError(std::string_view op, std::string_view path, DWORD code) {
  if (!code) code = GetLastError();
  return osError(format("%s %s: %s", failedFileAction(op), shownText(path), windowsMessage(code)), long(code));
}

Err windowsError(std::string_view op, DWORD code) {
  if (!code) code = GetLastError();
  return osError(format("%s: %s", op, windowsMessage(code)), long(code));
}

}  // namespace arcadel
