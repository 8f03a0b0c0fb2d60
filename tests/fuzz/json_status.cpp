// "estado.json" as the backup (an interrupted run's marker), the status report
// and the installer read it.
#include "json_state.h"
#include "state.h"

using namespace arcadel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::roundTrip(data, size, [](const JsonReader& r, std::string& text) {
    Status s;
    if (fromJson(r, s)) return false;
    text = renderJson(toJson(s));
    return true;
  });
  return 0;
}
