#include "archive_manifest.h"

#include <map>
#include <set>

#include "json.h"
#include "text.h"

namespace arcadel {

namespace {

bool isDigest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

JsonValue rowsJson(const std::vector<TableRows>& rows) {
  JsonValue list = JsonValue::array();
  for (const TableRows& t : rows) {
    JsonValue o = JsonValue::object();
    o.add("tabla", JsonValue::string(t.table));
    o.add("antes", JsonValue::integer(t.before));
    o.add("despues", JsonValue::integer(t.after));
    list.items.push_back(o);
  }
  return list;
}

JsonValue entryJson(const ManifestEntry& e) {
  JsonValue o = JsonValue::object();
  o.add("nombre", JsonValue::string(e.name));
  o.add("bytes", JsonValue::integer(e.size));
  o.add("sha256", JsonValue::string(e.sha256));
  if (!e.database.empty()) o.add("base", JsonValue::string(e.database));
  if (!e.backupEnded.empty()) o.add("copia_terminada", JsonValue::string(e.backupEnded));
  if (!e.rows.empty()) o.add("filas", rowsJson(e.rows));
  return o;
}

Err parseRows(const JsonReader& r, std::vector<TableRows>& rows) {
  std::vector<JsonReader> items;
  if (Err e = jsonGetObjects(r, "filas", items)) return e;
  for (const JsonReader& item : items) {
    TableRows t;
    t.before = t.after = -1;
    FirstErr first;
    first(jsonGetString(item, "tabla", t.table));
    first(jsonGetInt(item, "antes", t.before));
    first(jsonGetInt(item, "despues", t.after));
    if (first.err) return first.err;
    if (t.table.empty() || t.before < 0 || t.after < 0) return newError("lista de contenido: filas no válidas");
    rows.push_back(t);
  }
  return {};
}

Err parseEntry(const JsonReader& r, ManifestEntry& e) {
  e.size = -1;
  FirstErr first;
  first(jsonGetString(r, "nombre", e.name));
  first(jsonGetInt(r, "bytes", e.size));
  first(jsonGetString(r, "sha256", e.sha256));
  first(jsonGetString(r, "base", e.database));
  first(jsonGetString(r, "copia_terminada", e.backupEnded));
  if (first.err) return first.err;
  if (e.name.empty() || e.name.find('\0') != std::string::npos)
    return newError("lista de contenido: una entrada sin nombre");
  if (e.size < 0 || !isDigest(e.sha256))
    return errorf("lista de contenido: %s sin tamaño o huella válidos", shownText(e.name));
  return parseRows(r, e.rows);
}

// A disagreement, recognisable as one.
template <class... A>
Err notAsWritten(std::string_view fmt, const A&... args) {
  return wrapError(format(fmt, args...), errNotAsWritten);
}

}  // namespace

const Err errNotAsWritten = newError("la copia no es la que hizo Arcadel");

std::string manifestJson(const ArchiveManifest& m) {
  JsonValue j = JsonValue::object();
  j.add("formato", JsonValue::integer(m.format));
  j.add("programa", JsonValue::string(m.program));
  j.add("archivo", JsonValue::string(m.archive));
  j.add("fecha", JsonValue::string(m.created));
  JsonValue list = JsonValue::array();
  for (const ManifestEntry& e : m.entries) list.items.push_back(entryJson(e));
  j.add("entradas", list);
  return renderJson(j) + "\n";
}

Err parseManifest(const std::string& text, ArchiveManifest& m) {
  m = ArchiveManifest();
  JsonReader root;
  if (Err e = parseJson(text, root)) return errorf("lista de contenido dañada: %v", e);
  if (!jsonIsObject(root)) return newError("lista de contenido dañada: no es un objeto");
  m.format = 0;
  FirstErr first;
  first(jsonGetInt(root, "formato", m.format));
  first(jsonGetString(root, "programa", m.program));
  first(jsonGetString(root, "archivo", m.archive));
  first(jsonGetString(root, "fecha", m.created));
  if (first.err) return errorf("lista de contenido dañada: %v", first.err);
  if (m.format != manifestFormat) return errorf("lista de contenido de un formato desconocido (%d)", m.format);
  if (!jsonHas(root, "entradas")) return newError("lista de contenido dañada: sin entradas");
  std::vector<JsonReader> items;
  if (Err e = jsonGetObjects(root, "entradas", items)) return errorf("lista de contenido dañada: %v", e);
  std::set<std::string> seen;
  for (const JsonReader& item : items) {
    ManifestEntry e;
    if (Err err = parseEntry(item, e)) return err;
    if (!seen.insert(e.name).second) return errorf("lista de contenido: %s está dos veces", shownText(e.name));
    m.entries.push_back(e);
  }
  return {};
}

Err matchManifest(const ArchiveManifest& m, const std::vector<EntryRead>& read) {
  std::map<std::string, const ManifestEntry*> listed;
  for (const ManifestEntry& e : m.entries) listed[e.name] = &e;
  std::set<std::string> present;
  for (const EntryRead& r : read) {
    auto it = listed.find(r.name);
    if (it == listed.end())
      return notAsWritten("%s no estaba en la copia cuando se hizo (no está en su lista de contenido)",
                          shownText(r.name));
    if (!present.insert(r.name).second) return notAsWritten("%s está dos veces en la copia", shownText(r.name));
    const ManifestEntry& e = *it->second;
    if (r.size != e.size || (!r.sha256.empty() && r.sha256 != e.sha256))
      return notAsWritten("%s no es lo que se guardó con ese nombre: ha cambiado o se ha cambiado de nombre",
                          shownText(r.name));
  }
  for (const ManifestEntry& e : m.entries)
    if (!present.count(e.name))
      return notAsWritten("falta %s, que la lista de contenido de la copia nombra", shownText(e.name));
  return {};
}

Err matchEntry(const ArchiveManifest& m, const EntryRead& read) {
  const ManifestEntry* e = manifestEntry(m, read.name);
  if (!e)
    return notAsWritten("%s no estaba en la copia cuando se hizo (no está en su lista de contenido)",
                        shownText(read.name));
  if (read.size != e->size || read.sha256 != e->sha256)
    return notAsWritten("%s no es lo que se guardó con ese nombre: ha cambiado o se ha cambiado de nombre",
                        shownText(read.name));
  return {};
}

const ManifestEntry* manifestEntry(const ArchiveManifest& m, const std::string& entryName) {
  for (const ManifestEntry& e : m.entries)
    if (e.name == entryName) return &e;
  return nullptr;
}

}  // namespace arcadel
