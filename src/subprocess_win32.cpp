#include <windows.h>

#include <algorithm>

#include "osenv.h"
#include "paths.h"
#include "subprocess.h"
#include "text.h"
#include "wide_win32.h"

namespace arcadel {

namespace {

// Closes a handle on every way out.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void reset() {
    if (h) CloseHandle(h);
    h = nullptr;
  }
};

bool isFile(const std::string& path) {
  DWORD attrs = GetFileAttributesW(widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// The file to run. A bare name is one of the system's own programs (schtasks,
// icacls, tasklist, cmd, rundll32), taken from the system folder only, as
// name.exe (or the name itself when it ends in ".exe" or ".com"): neither PATH
// nor the current or the program's own folder may put another "schtasks.exe"
// in its place, and a batch file would re-read our quoted arguments by
// cmd.exe's rules.
Err lookPath(const std::string& name, std::string& path, bool& systemTool) {
  systemTool = false;
  if (name.find_first_of("\\/:") != std::string::npos) {
    path = name;
    return {};
  }
  std::string system;
  if (Err e = systemFolder(system)) return e;
  std::string lower = toLower(name);
  std::string file = endsWith(lower, ".exe") || endsWith(lower, ".com") ? name : name + ".exe";
  std::string candidate = winpath::join(system, file);
  if (name.empty() || !isFile(candidate))
    return osError(format("exec: %q: executable file not found in %s", name, system), ERROR_FILE_NOT_FOUND);
  path = candidate;
  systemTool = true;
  return {};
}

// The child's environment block: UTF-16 "NAME=value" strings, each ended by
// a null, and one more null at the end.
std::wstring environmentBlock(std::vector<std::string> extra = {}) {
  // cmd.exe, and any program that asks NeedCurrentDirectoryForExePath, then
  // looks for a program named bare only on PATH, not in its current folder.
  const std::string noSearch = "NoDefaultCurrentDirectoryInExePath=1";
  if (std::find(extra.begin(), extra.end(), noSearch) == extra.end()) extra.push_back(noSearch);
  std::wstring block;
  for (const std::string& v : childEnvironment(extra)) {
    block += widen(v);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

HANDLE openNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

Err runProcess(const std::string& program, const std::vector<std::string>& args, Output output, ProcessResult& result) {
  result = ProcessResult{};
  std::string path;
  bool systemTool = false;
  if (Err e = lookPath(program, path, systemTool)) return e;

  // The child's ends are inheritable; ours (the read end) is not.
  Handle nulIn(openNul(GENERIC_READ));
  if (!nulIn.h) return windowsError("open", "NUL");
  Handle readEnd, writeEnd, nulOut;
  if (output != Output::Discard) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!CreatePipe(&readEnd.h, &writeEnd.h, &sa, 0)) return windowsError("CreatePipe");
    SetHandleInformation(readEnd.h, HANDLE_FLAG_INHERIT, 0);
  }
  if (output != Output::Combined) {
    nulOut.h = openNul(GENERIC_WRITE);
    if (nulOut.h == INVALID_HANDLE_VALUE) {
      nulOut.h = nullptr;
      return windowsError("open", "NUL");
    }
  }
  HANDLE out = output == Output::Discard ? nulOut.h : writeEnd.h;
  HANDLE err = output == Output::Combined ? writeEnd.h : nulOut.h;

  // Only these three handles reach the child, whatever else is inheritable.
  std::vector<HANDLE> inherit{nulIn.h, out};
  if (err != out) inherit.push_back(err);
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize))
    return windowsError("InitializeProcThreadAttributeList");
  struct AttrListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttrListGuard() { DeleteProcThreadAttributeList(list); }
  } attrGuard{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                 inherit.size() * sizeof(HANDLE), nullptr, nullptr))
    return windowsError("UpdateProcThreadAttribute");

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nulIn.h;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring cmdLine = widen(joinWindowsArgs(argv));
  std::wstring app = widen(path);
  PROCESS_INFORMATION pi{};
  std::wstring env = environmentBlock();
  // Every child starts in the system folder, never where this process happens to be.
  std::string system;
  if (Err e = systemFolder(system)) return e;
  std::wstring dir = widen(system);
  BOOL ok = CreateProcessW(app.c_str(), cmdLine.data(), nullptr, nullptr, TRUE,
                           CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, env.data(),
                           dir.c_str(), &si.StartupInfo, &pi);
  DWORD startCode = ok ? 0 : GetLastError();
  // Our copies of the child's ends go now, so the pipe ends when the child's do.
  writeEnd.reset();
  nulIn.reset();
  nulOut.reset();
  if (!ok) return windowsError("fork/exec", path, startCode);
  Handle process(pi.hProcess), thread(pi.hThread);
  result.started = true;

  // Read while the child runs. Once it has ended, what is left in the pipe is
  // taken and reading stops, even if the pipe is still open: a process the
  // child started may hold its end for long (Wine's services do).
  if (readEnd.h) {
    std::string buf(65536, '\0');
    bool ended = false;
    for (;;) {
      DWORD avail = 0;
      if (!PeekNamedPipe(readEnd.h, nullptr, 0, nullptr, &avail, nullptr)) break;  // every writer is gone
      if (avail > 0) {
        DWORD got = 0;
        if (!ReadFile(readEnd.h, buf.data(), std::min(avail, DWORD(buf.size())), &got, nullptr)) break;
        result.output.append(buf.data(), got);
        continue;
      }
      if (ended) break;
      ended = WaitForSingleObject(process.h, 10) == WAIT_OBJECT_0;
    }
  }
  WaitForSingleObject(process.h, INFINITE);
  // The system's tools write in the OEM code page of their (hidden) console,
  // 850 on a Spanish Windows, not in UTF-8.
  if (systemTool) result.output = fromCodePage(result.output, CP_OEMCP);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.h, &code)) return windowsError("GetExitCodeProcess");
  result.exitCode = int64_t(code);
  if (code != 0) return newError(format("terminó con el código %d", uint64_t(code)));
  return {};
}

Err startDetached(const DetachedStart& d) {
  std::string path;
  bool systemTool = false;
  if (Err e = lookPath(d.program, path, systemTool)) return e;
  std::wstring cmdLine;
  if (!d.commandLine.empty()) {
    cmdLine = widen(d.commandLine);
  } else {
    std::vector<std::string> argv{d.program};
    argv.insert(argv.end(), d.args.begin(), d.args.end());
    cmdLine = widen(joinWindowsArgs(argv));
  }
  std::string workDir = d.workDir;
  if (workDir.empty())
    if (Err e = systemFolder(workDir)) return e;
  std::wstring app = widen(path), dir = widen(workDir);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  std::wstring env = environmentBlock(d.env);
  if (!CreateProcessW(app.c_str(), cmdLine.data(), nullptr, nullptr, FALSE,
                      d.creationFlags | CREATE_UNICODE_ENVIRONMENT, env.data(), dir.c_str(), &si, &pi))
    return windowsError("fork/exec", path);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace arcadel
