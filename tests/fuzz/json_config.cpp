// "config.json" as the backup, the restore test and the reports read it.
#include "json_state.h"
#include "state.h"

using namespace arcadel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::roundTrip(data, size, [](const JsonReader& r, std::string& text) {
    Config c;
    if (fromJson(r, c)) return false;
    text = renderJson(toJson(c));
    return true;
  });
  return 0;
}
