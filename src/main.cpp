#include <cstdlib>

#include "commands.h"
#include "osenv.h"

int main(int argc, char** argv) {
  bool safe = arcadel::loadLibrariesFromSystemOnly();
  arcadel::Args args = arcadel::commandLineArgs(argc, argv);
  std::exit(safe ? arcadel::dispatch(args) : arcadel::refuseWithoutSafeLibraries(args));
}
