#include "commands.h"
#include "console.h"

namespace arcadel {

int cmdUninstall(const Args&) {
  writeStderr("arcadel: «desinstalar» todavía no está disponible en esta versión\n");
  return 1;
}

}  // namespace arcadel
