#include "commands.h"
#include "console.h"

namespace arcadel {

int cmdNow(const Args&) {
  writeStderr("arcadel: «ahora» todavía no está disponible en esta versión\n");
  return 1;
}

}  // namespace arcadel
