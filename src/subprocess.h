// Child processes for the outside tools (schtasks, icacls, tasklist, rundll32,
// cmd.exe). Arguments travel one by one, never through a command shell; the
// child's window is hidden and its standard input is empty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace arcadel {

// What happens to the child's standard output and standard error.
enum class Output {
  Combined,    // both collected, in the order written, into one byte string
  StdoutOnly,  // standard output collected, standard error discarded
  Discard,     // both discarded
};

struct ProcessResult {
  std::string output;     // what was collected
  bool started = false;   // the program was found and started
  int64_t exitCode = -1;  // its exit status once it ended (-1 when killed by a signal)
};

// Runs program with args and waits for it to end, reading its output while it
// runs. program is a path or a bare name. On Windows a bare name is a system
// program, taken from the system folder only, and its output is converted from
// the OEM code page to UTF-8; on Linux a bare name is looked up on PATH (where
// the tests put their stand-ins) and output is kept as it is.
// The error is the start error, or "exit status N" for a non-zero exit.
Err runProcess(const std::string& program, const std::vector<std::string>& args, Output output, ProcessResult& result);

// runProcess with standard output and error collected together into output.
Err runCombined(const std::string& program, const std::vector<std::string>& args, std::string& output);

// Creation flags for startDetached (Windows values; ignored elsewhere).
constexpr uint32_t detachedProcess = 0x00000008;
constexpr uint32_t createNoWindow = 0x08000000;

struct DetachedStart {
  std::string program;            // looked up as for runProcess
  std::vector<std::string> args;  // quoted one by one
  // When not empty, the complete command line, used as it is instead of
  // program and args quoted (program still names the file to run). Elsewhere
  // than on Windows it is split by the same rules into the argument list.
  std::string commandLine;
  uint32_t creationFlags = 0;  // Windows process creation flags
  // The child's current folder; empty for this process's own. A folder the
  // child should be able to remove must not be its current one.
  std::string workDir;
  // Variables ("NAME=value") the child gets on top of childEnvironment().
  std::vector<std::string> env;
};

// Starts a process that is not waited for and outlives this one, window hidden,
// standard streams empty. Only a failure to start is reported. On POSIX the
// child runs in a session of its own and is not left as a zombie.
Err startDetached(const DetachedStart& d);

// The environment a child gets: this process's, without the variables that
// carry secrets (the copy password of an unattended setup), plus extra
// ("NAME=value", replacing a variable of that name). Sorted by name without
// regard to case, as Windows wants an environment block.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra = {});

// One argument quoted by the rules of the Microsoft C run-time, so that
// CommandLineToArgvW gives it back unchanged.
std::string quoteWindowsArg(std::string_view arg);
// The arguments quoted and joined with single blanks.
std::string joinWindowsArgs(const std::vector<std::string>& args);
// The inverse: a command line split as CommandLineToArgvW does (the first
// element by the program-name rule: quotes delimit, backslashes are literal).
std::vector<std::string> splitWindowsCommandLine(std::string_view line);

// The error of an outside tool: "<what>: <err>: <output>", for example
// "icacls: exit status 5: Acceso denegado."; without output, "<what>: <err>".
// The output's lines are joined by blanks, each without surrounding white
// space, and the whole goes through shownText.
Err toolError(std::string_view what, const Err& err, std::string_view output);

}  // namespace arcadel
