#include "commands.h"
#include "console.h"

namespace arcadel {

int cmdInstall(const Args&) {
  writeStderr("arcadel: «instalar» todavía no está disponible en esta versión\n");
  return 1;
}

}  // namespace arcadel
