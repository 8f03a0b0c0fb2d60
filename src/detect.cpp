#include "commands.h"
#include "console.h"

namespace arcadel {

int cmdDetect(const Args&) {
  writeStderr("arcadel: «detectar» todavía no está disponible en esta versión\n");
  return 1;
}

}  // namespace arcadel
