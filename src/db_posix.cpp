#include "db.h"

namespace arcadel {

// unixODBC with the FreeTDS driver, registered as "FreeTDS" by the tdsodbc package.
Err sqlDriver(std::string& driver) {
  driver = "FreeTDS";
  return {};
}

}  // namespace arcadel
