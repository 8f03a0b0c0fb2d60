#include <cstdlib>

#include "commands.h"
#include "osenv.h"

int main(int argc, char** argv) {
  arcadel::loadLibrariesFromSystemOnly();
  std::exit(arcadel::dispatch(arcadel::commandLineArgs(argc, argv)));
}
