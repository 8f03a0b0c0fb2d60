#include "registry.h"
#include "server_search.h"
#include "text.h"

namespace arcadel {

// Windows keeps the instance's id there ("MSSQL16.INFOMED"); only the stand-in
// writes an address, because the test SQL Server answers no Browser on the
// standard port.
std::string instanceValueServer(const RegValue& v) {
  if (!v.isDword && contains(v.text, ",")) return v.text;
  return instanceServer(v.name);
}

}  // namespace arcadel
