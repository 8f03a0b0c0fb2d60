/*
 * Names the server from the registry value's name, ignoring its data.
 */
#include "registry.h"
#include "server_search.h"

namespace arcadel {

std::string instanceValueServer(const RegValue& v) { return instanceServer(v.name); }

}  // namespace arcadel
