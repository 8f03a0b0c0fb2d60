// "prueba.json", the restore test's result: archivo, at, ok.
#include "json_state.h"

using namespace arcadel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::roundTrip(data, size, [](const JsonReader& r, std::string& text) {
    if (!jsonIsObject(r)) return false;
    std::string archive, at;
    bool ok = false;
    if (jsonGetString(r, "archivo", archive) || jsonGetString(r, "at", at) || jsonGetBool(r, "ok", ok)) return false;
    JsonValue j = JsonValue::object();
    j.add("archivo", JsonValue::string(archive));
    j.add("at", JsonValue::string(at));
    j.add("ok", JsonValue::boolean(ok));
    text = renderJson(j);
    return true;
  });
  return 0;
}
