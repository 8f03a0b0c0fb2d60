/*
 * Turns a recovery record into a JSON object and reads one back from a file; both directions spell
 * out the same keys, so a key changed in one must be changed in the other.
 */
#include "recovery_record.h"

#include "fs.h"
#include "text.h"

namespace arcadel {

JsonValue toJson(const RecoveryRecord& r) {
  JsonValue j = JsonValue::object();
  j.add("at", JsonValue::string(r.At));
  j.add("archivo", JsonValue::string(r.File));
  j.add("copia_del", JsonValue::string(r.ArchiveTime));
  j.add("resultado", JsonValue::string(r.Result));
  j.add("antes", JsonValue::string(r.Before));
  JsonValue list = JsonValue::array();
  for (const RecoveredDatabase& d : r.Databases) {
    JsonValue o = JsonValue::object();
    o.add("nombre", JsonValue::string(d.Name));
    o.add("estado", JsonValue::string(d.State));
    list.items.push_back(o);
  }
  // Added even when there are no databases, as an empty array.
  j.add("bases", list);
  return j;
}

Err readRecoveryRecord(const std::string& path, RecoveryRecord& r) {
  // Cleared before anything can fail, so an early return leaves an empty record and not the
  // caller's old values.
  r = RecoveryRecord();
  std::string text;
  if (Err e = readFile(path, text)) return e;
  JsonReader j;
  if (Err e = parseJson(text, j)) return e;
  if (!jsonIsObject(j)) return notAnObject("RecoveryRecord");
  // The keys copia_del, antes and bases are not required here, so a record lacking them gets past
  // this check.
  for (const char* key : {"at", "archivo", "resultado"})
    if (!jsonHas(j, key)) return errorf("falta %q", key);
  // Reading goes on after a field fails, so when an error is returned r may be partly filled.
  FirstErr keep;
  keep(jsonGetString(j, "at", r.At));
  keep(jsonGetString(j, "archivo", r.File));
  keep(jsonGetString(j, "copia_del", r.ArchiveTime));
  keep(jsonGetString(j, "resultado", r.Result));
  keep(jsonGetString(j, "antes", r.Before));
  std::vector<JsonReader> items;
  keep(jsonGetObjects(j, "bases", items));
  for (const JsonReader& item : items) {
    RecoveredDatabase d;
    keep(jsonGetString(item, "nombre", d.Name));
    keep(jsonGetString(item, "estado", d.State));
    r.Databases.push_back(d);
  }
  return keep.err;
}

}  // namespace arcadel
