/*
 * Builds the Spanish warning texts and keeps them in one string, Status.Warning, whose parts are
 * separated by " · ". Appending and removing rely on that same separator, so a text that contains
 * it cannot be removed as one part. The checks on disk space, Express size and databases left out
 * only return their findings and never touch a Status.
 */
#include "warnings.h"

#include "text.h"

namespace arcadel {

void appendWarning(Status& st, const std::string& text) {
  std::string part = trimSpace(text);
  // A mark kept at the front would double the separator once joined: " · disco" becomes "disco".
  if (startsWith(part, "·")) part = trimSpace(part.substr(std::string_view("·").size()));
  if (part.empty()) return;
  st.Warning = st.Warning.empty() ? part : st.Warning + " · " + part;
}

void removeWarning(Status& st, const std::string& text) {
  std::vector<std::string> parts = split(st.Warning, " · "), kept;
  // Drops every part equal to text, duplicates included; a part that merely contains it stays.
  for (const std::string& p : parts)
    if (p != text) kept.push_back(p);
  st.Warning = join(kept, " · ");
}

int64_t diskWarnThreshold(int64_t warnPct) { return warnPct < 1 ? 80 : warnPct; }

std::string diskWarning(uint64_t total, uint64_t freeBytes, int64_t warnPct, double& usedPct) {
  // Set even when no warning follows. total must not be zero, nor freeBytes larger than total, or
  // the unsigned difference wraps. 1000 in total with 150 free gives 85, above the default
  // threshold of 80.
  usedPct = double(total - freeBytes) * 100.0 / double(total);
  int64_t threshold = diskWarnThreshold(warnPct);
  if (usedPct < double(threshold)) return "";
  return format("el disco de las copias está al %.0f%% (aviso desde el %d%%): libera espacio o cambia la retención",
                usedPct, threshold);
}

std::string plainCause(const std::string& error) {
  struct Cause {
    const char* code;
    const char* text;
  };
  static const Cause causes[] = {
      {"(sin_conexion)", " porque SQL Server no respondía"},
      {"(login_fallido)", " porque SQL Server no aceptó el usuario de las copias"},
      {"(sin_permiso)", " porque el usuario de las copias no tiene permiso en SQL Server"},
      {"(no_se_pudo_escribir_la_copia)", " porque SQL Server no pudo escribir la copia"},
      // The mark of a password sealed by another Windows user.
      {"(¿se configuró con otro usuario de Windows?)",
       " porque este usuario de Windows no puede abrir la contraseña guardada (¿se instaló Arcadel con otro?)"},
  };
  // The first match in table order wins; each text starts with a blank so that it can follow a
  // sentence directly.
  for (const Cause& c : causes)
    if (error.find(c.code) != std::string::npos) return c.text;
  return "";
}

int64_t expressMeasure(const DBSize& d) { return d.DataBytes > 0 ? d.DataBytes : d.RawBytes; }

// Dividing first keeps the product from overflowing. A limit of 10 GB gives 8 GB, and exactly 8 GB
// does not warn yet.
bool nearExpressLimit(int64_t bytes, int64_t limitBytes) { return bytes > limitBytes / 5 * 4; }

std::string expressWarning(const std::string& database, int64_t bytes, int64_t limitBytes) {
  return format("%s ocupa %.1f GB de los %.0f GB que admite SQL Server Express: avisa a tu técnico.", database,
                double(bytes) / double(1ll << 30), double(limitBytes) / double(1ll << 30));
}

std::vector<std::string> expressWarnings(int64_t engineEdition, const std::vector<DBSize>& databases,
                                         int64_t limitBytes) {
  std::vector<std::string> warnings;
  if (engineEdition != expressEngineEdition) return warnings;
  for (const DBSize& d : databases)
    if (nearExpressLimit(expressMeasure(d), limitBytes))
      warnings.push_back(expressWarning(d.Name, expressMeasure(d), limitBytes));
  return warnings;
}

std::string unprotectedWarning(const std::string& database) {
  return format(
      "%s está en SQL Server pero no entra en las copias: abre el instalador otra vez (o «arcadel "
      "configurar») para añadirla.",
      shownText(database));
}

std::vector<std::string> unprotectedDatabases(const std::vector<std::string>& configured,
                                              const std::vector<std::string>& onServer) {
  std::vector<std::string> left;
  for (const std::string& name : onServer) {
    bool named = false;
    // Names that differ only in case count as the same database.
    for (const std::string& d : configured) named = named || equalFold(d, name);
    if (!named) left.push_back(name);
  }
  return left;
}

}  // namespace arcadel
