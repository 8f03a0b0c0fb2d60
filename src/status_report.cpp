#include "commands.h"
#include "console.h"

namespace arcadel {

int cmdStatus() {
  writeStderr("arcadel: «estado» todavía no está disponible en esta versión\n");
  return 1;
}

}  // namespace arcadel
