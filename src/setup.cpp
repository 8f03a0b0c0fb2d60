#include "commands.h"
#include "console.h"

namespace arcadel {

int cmdSetup(const Args&) {
  writeStderr("arcadel: «configurar» todavía no está disponible en esta versión\n");
  return 1;
}

}  // namespace arcadel
