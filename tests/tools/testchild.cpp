// A small program that the process-runner tests start as a child. The first
// argument picks what it does:
//   args A B ...       writes each further argument in Go quoting, one a line
//   out OUT ERR CODE   writes OUT to standard output, then ERR to standard
//                      error, and ends with exit status CODE
//   interleave         writes "1" to standard output, "2" to standard error,
//                      "3" to standard output
//   spam N             writes N bytes "o" to standard output and N bytes "e"
//                      to standard error, in alternating 4 KiB pieces
//   stdin              reads standard input to its end and writes "stdin N"
//   touch PATH MS      waits MS milliseconds, then writes "hecho" to PATH
//   env NAME...        writes "NAME=value" for each variable that is set, one a line
//   envto PATH NAME... writes the lines of "env" to the file PATH instead
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "fs.h"
#include "osenv.h"
#include "text.h"

using namespace arcadel;

int main(int argc, char** argv) {
  std::vector<std::string> args = commandLineArgs(argc, argv);
  if (args.empty()) return 2;
  const std::string& what = args[0];
  if (what == "args") {
    for (size_t i = 1; i < args.size(); i++) writeStdout(quote(args[i]) + "\n");
    return 0;
  }
  if (what == "out" && args.size() == 4) {
    writeStdout(args[1]);
    writeStderr(args[2]);
    return std::stoi(args[3]);
  }
  if (what == "interleave") {
    writeStdout("1");
    writeStderr("2");
    writeStdout("3");
    return 0;
  }
  if (what == "spam" && args.size() == 2) {
    size_t left = std::stoul(args[1]);
    std::string o(4096, 'o'), e(4096, 'e');
    while (left > 0) {
      size_t n = left < 4096 ? left : 4096;
      if (!writeStdout(std::string_view(o).substr(0, n)) || !writeStderr(std::string_view(e).substr(0, n))) return 3;
      left -= n;
    }
    return 0;
  }
  if (what == "stdin") {
    char buf[4096];
    size_t total = 0, got = 0;
    while (!readStdin(buf, sizeof buf, got) && got > 0) total += got;
    writeStdout(format("stdin %d", total));
    return 0;
  }
  if (what == "touch" && args.size() == 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(args[2])));
    return writeFile(args[1], "hecho") ? 1 : 0;
  }
  if (what == "env" || (what == "envto" && args.size() >= 2)) {
    size_t first = what == "env" ? 1 : 2;
    std::string lines;
    for (size_t i = first; i < args.size(); i++)
      if (std::string v; lookupEnv(args[i], v)) lines += args[i] + "=" + v + "\n";
    if (what == "env") return writeStdout(lines) ? 0 : 1;
    return writeFile(args[1], lines) ? 1 : 0;
  }
  return 2;
}
