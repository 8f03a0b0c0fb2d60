#include "commands.h"
#include "console.h"

namespace arcadel {

int cmdRestoreTest(const Args&) {
  writeStderr("arcadel: «restaurar-prueba» todavía no está disponible en esta versión\n");
  return 1;
}

}  // namespace arcadel
