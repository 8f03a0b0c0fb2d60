#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>

#include "errno_posix.h"
#include "osenv.h"
#include "text.h"

extern char** environ;

namespace arcadel {

bool lookupEnv(const std::string& name, std::string& value) {
  const char* v = ::getenv(name.c_str());
  if (!v) return false;
  value = v;
  return true;
}

std::string getEnv(const std::string& name) {
  std::string v;
  lookupEnv(name, v);
  return v;
}

bool loadLibrariesFromSystemOnly() { return true; }

void setEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
void unsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

std::vector<std::string> environment() {
  std::vector<std::string> vars;
  for (char** e = environ; e && *e; e++) vars.emplace_back(*e);
  return vars;
}

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  return args;
}

Err executablePath(std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return osError(format("readlink /proc/self/exe: %s", errnoText(errno)), errno);
  path.assign(buf, size_t(n));
  return {};
}

std::string defaultProgramData() { return "/var/lib"; }

std::string defaultProgramFiles() { return "/opt"; }

Err systemFolder(std::string& dir) {
  dir = "/";
  return {};
}

std::string currentUserName() {
  std::string name = getEnv("USERNAME");
  if (!name.empty()) return name;
  if (struct passwd* pw = ::getpwuid(::geteuid())) return pw->pw_name;
  return "";
}

}  // namespace arcadel
