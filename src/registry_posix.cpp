// The registry stand-in: a key is a folder under the stand-in's root, its
// values the JSON object in the file "values.json" inside it (strings as JSON
// strings, 32-bit numbers as JSON integers, in the order they were first set).
#include <errno.h>

#include <nlohmann/json.hpp>

#include "errno_posix.h"
#include "fs.h"
#include "osenv.h"
#include "paths.h"
#include "registry.h"
#include "text.h"

namespace arcadel {

namespace {

using ojson = nlohmann::ordered_json;

const char* const valuesFile = "values.json";

std::string standInRoot() {
  std::string root = getEnv("ARCADEL_REGISTRY");
  if (!root.empty()) return root;
  std::string config = getEnv("XDG_CONFIG_HOME");
  if (config.empty() || !isAbsPath(config)) config = joinPath(getEnv("HOME"), ".config");
  return joinPath(joinPath(config, "arcadel"), "registry");
}

// The folder of a key: the hive's name, then the key's elements; the 32-bit
// view of HKLM\SOFTWARE lies under SOFTWARE\WOW6432Node, as on Windows.
std::string keyFolder(RegHive hive, const std::string& key, RegView view) {
  std::string path = joinPath(standInRoot(), hive == RegHive::CurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE");
  std::vector<std::string> parts = split(key, "\\");
  for (size_t i = 0; i < parts.size(); i++) {
    if (parts[i].empty()) continue;
    path = joinPath(path, parts[i]);
    if (i == 0 && hive == RegHive::LocalMachine && view == RegView::Bits32 && equalFold(parts[i], "SOFTWARE"))
      path = joinPath(path, "WOW6432Node");
  }
  return path;
}

Err readValues(const std::string& file, ojson& values) {
  std::string text;
  if (Err e = readFile(file, text)) {
    if (isNotExist(e)) return osError(format("%s: la clave no existe", file), regKeyMissing);
    return e;
  }
  values = ojson::parse(text, nullptr, false);
  if (values.is_discarded() || !values.is_object()) return errorf("%s: no es un objeto JSON válido", file);
  return {};
}

Err writeValues(const std::string& file, const ojson& values) {
  std::string tmp = file + ".tmp";
  if (Err e = writeFile(tmp, values.dump(2) + "\n", 0600)) return e;
  return renameReplace(tmp, file);
}

// Value names ignore letter case, as in the registry.
Err setValue(RegKey& k, const std::string& name, ojson value) {
  ojson values;
  if (Err e = readValues(k.path_, values)) return e;
  for (auto& [existing, v] : values.items()) {
    if (equalFold(existing, name)) {
      v = std::move(value);
      return writeValues(k.path_, values);
    }
  }
  values[name] = std::move(value);
  return writeValues(k.path_, values);
}

}  // namespace

RegKey::~RegKey() {}

Err regValues(RegHive hive, const std::string& key, RegView view, std::vector<RegValue>& values) {
  values.clear();
  ojson doc;
  if (Err e = readValues(joinPath(keyFolder(hive, key, view), valuesFile), doc)) return e;
  for (const auto& [name, data] : doc.items()) {
    RegValue v;
    v.name = name;
    if (data.is_string()) {
      v.text = data.get<std::string>();
    } else if (data.is_number_unsigned() && data.get<uint64_t>() <= 0xFFFFFFFFu) {
      v.isDword = true;
      v.dword = uint32_t(data.get<uint64_t>());
    }
    values.push_back(std::move(v));
  }
  return {};
}

Err regCreateKey(RegHive hive, const std::string& key, RegKey& k) {
  std::string folder = keyFolder(hive, key, RegView::Bits64);
  if (Err e = mkdirAll(folder, 0700)) return e;
  std::string file = joinPath(folder, valuesFile);
  if (!pathExists(file))
    if (Err e = writeValues(file, ojson::object())) return e;
  k.path_ = file;
  return {};
}

Err regSetString(RegKey& k, const std::string& name, const std::string& value) { return setValue(k, name, value); }

Err regSetDword(RegKey& k, const std::string& name, uint32_t value) { return setValue(k, name, value); }

Err regDeleteKey(RegHive hive, const std::string& key) {
  std::string folder = keyFolder(hive, key, RegView::Bits64);
  std::string file = joinPath(folder, valuesFile);
  if (!pathExists(file)) return osError(format("%s: la clave no existe", file), regKeyMissing);
  std::vector<DirEntry> entries;
  // A key whose folder cannot be listed is removed as far as it goes.
  (void)listDir(folder, entries);
  for (const DirEntry& e : entries)
    if (e.info.isDir) return osError(format("%s: la clave tiene subclaves", folder), EACCES);
  if (Err e = removeFile(file)) return e;
  return removeAll(folder);
}

}  // namespace arcadel
