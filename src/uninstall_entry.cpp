#include "uninstall_entry.h"

#include <utility>
#include <vector>

#include "paths.h"
#include "program.h"
#include "registry.h"

namespace arcadel {

const char* const uninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Arcadel";

Err registerUninstall(const std::string& exe) {
  RegKey key;
  if (Err e = regCreateKey(RegHive::CurrentUser, uninstallKey, key)) return e;
  const std::vector<std::pair<std::string, std::string>> strings = {
      {"DisplayName", "Arcadel (copia de seguridad de Gesden)"},
      {"Publisher", "Velmora"},
      {"DisplayVersion", version},
      {"DisplayIcon", exe},
      {"InstallLocation", dirName(exe)},
      {"UninstallString", "\"" + exe + "\" desinstalar --pausa"},
  };
  for (const auto& [name, value] : strings)
    if (Err e = regSetString(key, name, value)) return e;
  // Only hide the "Modify" and "Repair" buttons; the entry works without them.
  (void)regSetDword(key, "NoModify", 1);
  (void)regSetDword(key, "NoRepair", 1);
  return {};
}

bool uninstallEntryExists() {
  std::vector<RegValue> values;
  return !regValues(RegHive::CurrentUser, uninstallKey, RegView::Bits64, values);
}

Err unregisterUninstall(bool& existed) {
  Err e = regDeleteKey(RegHive::CurrentUser, uninstallKey);
  existed = !e || sysCodeOf(e) != regKeyMissing;
  return existed ? e : Err{};
}

}  // namespace arcadel
