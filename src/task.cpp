#include "commands.h"

namespace arcadel {

Err runTaskNow() { return newError("«ejecutar-tarea» todavía no está disponible en esta versión"); }

}  // namespace arcadel
