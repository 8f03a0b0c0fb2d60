#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "errno_posix.h"
#include "osenv.h"
#include "subprocess.h"
#include "text.h"

namespace arcadel {

static bool isExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The file to run: a name with a slash as it is, else the first executable
// file of that name in a PATH folder (an empty entry is the current folder).
static Err lookPath(const std::string& name, std::string& path) {
  if (name.find('/') != std::string::npos) {
    struct stat st;
    if (::stat(name.c_str(), &st) != 0)
      return osError(format("exec: %q: stat %s: %s", name, name, errnoText(errno)), errno);
    path = name;
    return {};
  }
  std::string dirs = "/bin:/usr/bin";
  const char* env = ::getenv("PATH");
  if (env) dirs = env;
  if (!name.empty()) {
    for (const std::string& dir : split(dirs, ":")) {
      std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
      if (isExecutable(candidate)) {
        path = candidate;
        return {};
      }
    }
  }
  return osError(format("exec: %q: executable file not found in $PATH", name), ENOENT);
}

static std::vector<char*> cArgs(std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (std::string& a : argv) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

static Err waitError(int status, int64_t& exitCode) {
  if (WIFEXITED(status)) {
    exitCode = WEXITSTATUS(status);
    if (exitCode == 0) return {};
    return newError(format("terminó con el código %d", exitCode));
  }
  exitCode = -1;
  if (WIFSIGNALED(status)) return newError(format("signal: %s", toLower(::strsignal(WTERMSIG(status)))));
  return newError(format("wait status %d", status));
}

Err runProcess(const std::string& program, const std::vector<std::string>& args, Output output, ProcessResult& result) {
  result = ProcessResult{};
  std::string path;
  if (Err e = lookPath(program, path)) return e;

  int pipeFds[2] = {-1, -1};
  if (output != Output::Discard && ::pipe2(pipeFds, O_CLOEXEC) != 0)
    return osError(format("pipe: %s", errnoText(errno)), errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Every child starts in the system folder, never where this process happens to be.
  std::string system;
  (void)systemFolder(system);
  posix_spawn_file_actions_addchdir_np(&actions, system.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  switch (output) {
    case Output::Combined:
      posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
      posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
      break;
    case Output::StdoutOnly:
      posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
      break;
    case Output::Discard:
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
      break;
  }
  // The child starts with default signal handling and nothing blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv = cArgs(argv);
  std::vector<std::string> env = childEnvironment();
  std::vector<char*> cenv = cArgs(env);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (pipeFds[1] >= 0) ::close(pipeFds[1]);
  if (rc != 0) {
    if (pipeFds[0] >= 0) ::close(pipeFds[0]);
    return osError(format("fork/exec %s: %s", path, errnoText(rc)), rc);
  }
  result.started = true;

  // Read while the child runs. Once it has ended, what is left in the pipe is
  // taken and reading stops, even if a process it started still holds the pipe.
  int status = 0;
  bool ended = false;
  if (pipeFds[0] >= 0) {
    std::string buf(65536, '\0');
    for (;;) {
      struct pollfd p {
        pipeFds[0], POLLIN, 0
      };
      int ready = ::poll(&p, 1, ended ? 0 : 10);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      if (ready > 0) {
        ssize_t n = ::read(pipeFds[0], buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buf.data(), size_t(n));
        continue;
      }
      if (ended) break;
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
    }
    ::close(pipeFds[0]);
  }
  while (!ended && ::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return osError(format("wait: %s", errnoText(errno)), errno);
  }
  return waitError(status, result.exitCode);
}

namespace {

// The argument list: a Windows command line split as Windows would, or the program and its arguments.
std::vector<std::string> detachedArgv(const DetachedStart& d) {
  std::vector<std::string> argv;
  if (!d.commandLine.empty()) argv = splitWindowsCommandLine(d.commandLine);
  if (argv.empty()) {
    argv.push_back(d.program);
    if (d.commandLine.empty()) argv.insert(argv.end(), d.args.begin(), d.args.end());
  }
  return argv;
}

[[noreturn]] void failStart(int errFd) {
  int code = errno;
  (void)!::write(errFd, &code, sizeof code);
  ::_exit(127);
}

// The detached program itself: no standard streams, default signals, its own folder.
[[noreturn]] void execDetached(const std::string& path, char* const* argv, char* const* env, const char* dir,
                               int errFd) {
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (null > 2) ::close(null);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  if (dir && ::chdir(dir) != 0) failStart(errFd);
  ::execve(path.c_str(), argv, env);
  failStart(errFd);
}

// The start error that the detached program's exec did not send, once the middle process has ended.
Err startError(const std::string& path, pid_t middle, int errFd) {
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {}
  int code = 0;
  ssize_t n;
  while ((n = ::read(errFd, &code, sizeof code)) < 0 && errno == EINTR) {}
  ::close(errFd);
  if (n == ssize_t(sizeof code)) return osError(format("fork/exec %s: %s", path, errnoText(code)), code);
  return {};
}

}  // namespace

Err startDetached(const DetachedStart& d) {
  std::string path;
  if (Err e = lookPath(d.program, path)) return e;
  std::vector<std::string> argv = detachedArgv(d);
  std::vector<char*> cargv = cArgs(argv);
  std::vector<std::string> env = childEnvironment(d.env);
  std::vector<char*> cenv = cArgs(env);
  std::string system;
  if (d.workDir.empty()) (void)systemFolder(system);
  const char* dir = d.workDir.empty() ? system.c_str() : d.workDir.c_str();

  // The start error comes back through a pipe that a successful exec closes.
  int errFds[2];
  if (::pipe2(errFds, O_CLOEXEC) != 0) return osError(format("pipe: %s", errnoText(errno)), errno);
  pid_t middle = ::fork();
  if (middle < 0) {
    int code = errno;
    ::close(errFds[0]);
    ::close(errFds[1]);
    return osError(format("fork: %s", errnoText(code)), code);
  }
  if (middle == 0) {
    // A short-lived middle process: its child, orphaned at once, is adopted
    // and reaped by init, so no zombie is left behind here.
    ::setsid();
    pid_t child = ::fork();
    if (child == 0) execDetached(path, cargv.data(), cenv.data(), dir, errFds[1]);
    if (child < 0) failStart(errFds[1]);
    ::_exit(0);
  }
  ::close(errFds[1]);
  return startError(path, middle, errFds[0]);
}

}  // namespace arcadel
