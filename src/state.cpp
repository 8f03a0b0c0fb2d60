#include "state.h"

#include "access.h"

#include "fs.h"
#include "osenv.h"
#include "paths.h"
#include "text.h"

namespace arcadel {

JsonValue toJson(const Config& c) {
  JsonValue j = JsonValue::object();
  j.add("sql_server", JsonValue::string(c.Server));
  j.add("sql_login", JsonValue::string(c.Login));
  j.add("sql_password", JsonValue::string(c.LoginPassword));
  if (!c.PendingLoginPassword.empty()) j.add("sql_password_nueva", JsonValue::string(c.PendingLoginPassword));
  j.add("databases", c.Databases.empty() ? JsonValue::null() : JsonValue::strings(c.Databases));
  j.add("destino", JsonValue::string(c.Dest));
  j.add("temporal", JsonValue::string(c.Staging));
  j.add("retencion", JsonValue::string(c.Retention));
  j.add("aviso_disco_pct", JsonValue::integer(c.WarnPct));
  j.add("contrasena_copias", JsonValue::string(c.ZipPassword));
  if (!c.ServiceAccount.empty()) j.add("cuenta_servicio_sql", JsonValue::string(c.ServiceAccount));
  if (!c.Folders.empty()) j.add("carpetas", JsonValue::strings(c.Folders));
  if (c.NoTask) j.add("sin_tarea", JsonValue::boolean(true));
  if (!c.SecondDest.empty()) j.add("segunda_carpeta", JsonValue::string(c.SecondDest));
  if (c.SecondEject) j.add("segunda_carpeta_expulsar", JsonValue::boolean(true));
  if (!c.SecondSince.empty()) j.add("segunda_carpeta_desde", JsonValue::string(c.SecondSince));
  if (c.SecondMaxDays) j.add("segunda_copia_dias", JsonValue::integer(c.SecondMaxDays));
  if (c.CloudWarnGB) j.add("aviso_nube_gb", JsonValue::integer(c.CloudWarnGB));
  return j;
}

JsonValue toJson(const Status& s) {
  JsonValue j = JsonValue::object();
  j.add("at", JsonValue::string(s.At));
  j.add("status", JsonValue::string(s.Status));
  if (!s.Error.empty()) j.add("error", JsonValue::string(s.Error));
  if (!s.File.empty()) j.add("archivo", JsonValue::string(s.File));
  if (s.RawBytes) j.add("bak_bytes", JsonValue::integer(s.RawBytes));
  if (s.ZipBytes) j.add("zip_bytes", JsonValue::integer(s.ZipBytes));
  if (s.Seconds != 0) j.add("segundos", JsonValue::number(s.Seconds));
  j.add("verificada", JsonValue::boolean(s.Verified));
  if (s.DestUsedPct != 0) j.add("disco_usado_pct", JsonValue::number(s.DestUsedPct));
  if (!s.Warning.empty()) j.add("aviso", JsonValue::string(s.Warning));
  if (!s.Deleted.empty()) j.add("borradas", JsonValue::strings(s.Deleted));
  if (s.Copies) j.add("copias_guardadas", JsonValue::integer(s.Copies));
  if (!s.Databases.empty()) {
    JsonValue list = JsonValue::array();
    for (const DBSize& d : s.Databases) {
      JsonValue o = JsonValue::object();
      o.add("nombre", JsonValue::string(d.Name));
      o.add("bak_bytes", JsonValue::integer(d.RawBytes));
      o.add("zip_bytes", JsonValue::integer(d.ZipBytes));
      if (d.DataBytes) o.add("datos_bytes", JsonValue::integer(d.DataBytes));
      list.items.push_back(o);
    }
    j.add("bases", list);
  }
  if (!s.Folders.empty()) {
    JsonValue list = JsonValue::array();
    for (const FolderStat& f : s.Folders) {
      JsonValue o = JsonValue::object();
      o.add("ruta", JsonValue::string(f.Path));
      o.add("archivos", JsonValue::integer(f.Files));
      o.add("bytes", JsonValue::integer(f.RawBytes));
      if (f.Skipped) o.add("omitidos", JsonValue::integer(f.Skipped));
      list.items.push_back(o);
    }
    j.add("carpetas", list);
  }
  if (s.SqlExpress) j.add("sql_express", JsonValue::boolean(true));
  if (s.ExpressLimit) j.add("limite_express_bytes", JsonValue::integer(s.ExpressLimit));
  if (!s.Unprotected.empty()) j.add("bases_sin_copia", JsonValue::strings(s.Unprotected));
  if (!s.SecondCopy.empty()) j.add("segunda_copia", JsonValue::string(s.SecondCopy));
  if (!s.SecondLast.empty()) j.add("segunda_copia_ultima", JsonValue::string(s.SecondLast));
  if (!s.SecondDeleted.empty()) j.add("segunda_borradas", JsonValue::strings(s.SecondDeleted));
  return j;
}

Err fromJson(const JsonReader& r, Config& c) {
  if (!jsonIsObject(r)) return notAnObject("Config");
  FirstErr first;
  first(jsonGetString(r, "sql_server", c.Server));
  first(jsonGetString(r, "sql_login", c.Login));
  first(jsonGetString(r, "sql_password", c.LoginPassword));
  first(jsonGetString(r, "sql_password_nueva", c.PendingLoginPassword));
  first(jsonGetStrings(r, "databases", c.Databases));
  first(jsonGetString(r, "destino", c.Dest));
  first(jsonGetString(r, "temporal", c.Staging));
  first(jsonGetString(r, "retencion", c.Retention));
  first(jsonGetInt(r, "aviso_disco_pct", c.WarnPct));
  first(jsonGetString(r, "contrasena_copias", c.ZipPassword));
  first(jsonGetString(r, "cuenta_servicio_sql", c.ServiceAccount));
  first(jsonGetStrings(r, "carpetas", c.Folders));
  first(jsonGetBool(r, "sin_tarea", c.NoTask));
  first(jsonGetString(r, "segunda_carpeta", c.SecondDest));
  first(jsonGetBool(r, "segunda_carpeta_expulsar", c.SecondEject));
  first(jsonGetString(r, "segunda_carpeta_desde", c.SecondSince));
  first(jsonGetInt(r, "segunda_copia_dias", c.SecondMaxDays));
  first(jsonGetInt(r, "aviso_nube_gb", c.CloudWarnGB));
  return first.err;
}

Err fromJson(const JsonReader& r, Status& s) {
  if (!jsonIsObject(r)) return notAnObject("Status");
  FirstErr first;
  first(jsonGetString(r, "at", s.At));
  first(jsonGetString(r, "status", s.Status));
  first(jsonGetString(r, "error", s.Error));
  first(jsonGetString(r, "archivo", s.File));
  first(jsonGetInt(r, "bak_bytes", s.RawBytes));
  first(jsonGetInt(r, "zip_bytes", s.ZipBytes));
  first(jsonGetDouble(r, "segundos", s.Seconds));
  first(jsonGetBool(r, "verificada", s.Verified));
  first(jsonGetDouble(r, "disco_usado_pct", s.DestUsedPct));
  first(jsonGetString(r, "aviso", s.Warning));
  first(jsonGetStrings(r, "borradas", s.Deleted));
  first(jsonGetInt(r, "copias_guardadas", s.Copies));
  std::vector<JsonReader> items;
  first(jsonGetObjects(r, "bases", items));
  for (const JsonReader& item : items) {
    DBSize d;
    first(jsonGetString(item, "nombre", d.Name));
    first(jsonGetInt(item, "bak_bytes", d.RawBytes));
    first(jsonGetInt(item, "zip_bytes", d.ZipBytes));
    first(jsonGetInt(item, "datos_bytes", d.DataBytes));
    s.Databases.push_back(d);
  }
  items.clear();
  first(jsonGetObjects(r, "carpetas", items));
  for (const JsonReader& item : items) {
    FolderStat f;
    first(jsonGetString(item, "ruta", f.Path));
    first(jsonGetInt(item, "archivos", f.Files));
    first(jsonGetInt(item, "bytes", f.RawBytes));
    first(jsonGetInt(item, "omitidos", f.Skipped));
    s.Folders.push_back(f);
  }
  first(jsonGetBool(r, "sql_express", s.SqlExpress));
  first(jsonGetInt(r, "limite_express_bytes", s.ExpressLimit));
  first(jsonGetStrings(r, "bases_sin_copia", s.Unprotected));
  first(jsonGetString(r, "segunda_copia", s.SecondCopy));
  first(jsonGetString(r, "segunda_copia_ultima", s.SecondLast));
  first(jsonGetStrings(r, "segunda_borradas", s.SecondDeleted));
  return first.err;
}

Err saveJSON(const std::string& path, const JsonValue& value) {
  // Into the state directory as setup made it: never a folder of its own.
  return replaceFile(path, renderJson(value), 0600);
}

Err saveAdministeredJSON(const std::string& path, const JsonValue& value) {
  std::string user;
  if (Err e = currentUserSid(user)) return e;
  std::string tmp = tempPathOf(path);
  if (Err e = writeFileWithAccess(tmp, renderJson(value), stateFileAccess(user))) {
    (void)removeFile(tmp);
    return e;
  }
  if (Err e = renameReplace(tmp, path)) {
    (void)removeFile(tmp);
    return e;
  }
  return syncDir(dirName(path));
}

Err saveConfig(const Config& c) { return saveAdministeredJSON(configPath(), toJson(c)); }

Err loadConfig(Config& c) {
  c = Config();
  std::string text;
  if (Err e = readFile(configPath(), text)) {
    if (isNotExist(e))
      return wrapError(
          "Arcadel no está configurado en este ordenador: abre el instalador de Arcadel (o ejecuta «arcadel "
          "configurar»).",
          e);
    return e;
  }
  JsonReader r;
  if (Err e = parseJson(text, r)) return e;
  return fromJson(r, c);
}

Err readStatus(Status& s) {
  s = Status();
  std::string text;
  if (Err e = readFile(statusPath(), text)) return e;
  JsonReader r;
  if (Err e = parseJson(text, r)) return e;
  return fromJson(r, s);
}

Err readRestoreResult(const std::string& path, RestoreResult& r) {
  r = RestoreResult();
  std::string text;
  if (Err e = readFile(path, text)) return e;
  JsonReader j;
  if (Err e = parseJson(text, j)) return e;
  if (!jsonIsObject(j)) return notAnObject("RestoreResult");
  for (const char* key : {"archivo", "at", "ok"})
    if (!jsonHas(j, key)) return errorf("falta %q", key);
  FirstErr first;
  first(jsonGetString(j, "archivo", r.File));
  first(jsonGetString(j, "at", r.At));
  first(jsonGetBool(j, "ok", r.Ok));
  first(jsonGetBool(j, "juzgada", r.Judged));
  first(jsonGetString(j, "motivo", r.Reason));
  return first.err;
}

JsonValue toJson(const RestoreResult& r) {
  JsonValue j = JsonValue::object();
  j.add("archivo", JsonValue::string(r.File));
  j.add("at", JsonValue::string(r.At));
  j.add("ok", JsonValue::boolean(r.Ok));
  // Only a test that could not judge says so: the three keys are what monitoring reads.
  if (!r.Judged) {
    j.add("juzgada", JsonValue::boolean(false));
    j.add("motivo", JsonValue::string(r.Reason));
  }
  return j;
}

}  // namespace arcadel
