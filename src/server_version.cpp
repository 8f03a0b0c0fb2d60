/*
 * Reads the server's product version, splits it into numbers and derives from them what that
 * server offers. serverVersion fills a ServerVersion through parseProductVersion; the functions
 * after it just compare its fields, so it has to be filled first.
 */
#include "server_version.h"

#include <regex>

#include "text.h"

namespace arcadel {

bool parseProductVersion(const std::string& text, ServerVersion& v) {
  // The digit limits keep std::stoi in range. The fourth part is optional and not captured:
  // "10.50.2500.0" gives 10, 50 and 2500, while text keeps it whole.
  static const std::regex form("([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,5})(?:\\.[0-9]{1,5})?");
  std::smatch m;
  std::string t = trimSpace(text);
  if (!std::regex_match(t, m, form)) return false;
  v.major = std::stoi(m[1]);
  v.minor = std::stoi(m[2]);
  v.build = std::stoi(m[3]);
  v.text = t;
  return true;
}

Err serverVersion(const Context& ctx, DB& db, ServerVersion& v) {
  ResultSet rs;
  if (Err e = querySQL(ctx, db, "SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128))", {}, rs)) return e;
  std::string text;
  if (rs.rows.empty() || rs.rows[0].empty() || scanText(rs.rows[0][0], text) || !parseProductVersion(text, v))
    return errorf("versión de SQL Server desconocida: %q", text);
  return {};
}

bool supportedVersion(const ServerVersion& v) { return v.major >= 10; }

std::string versionName(const ServerVersion& v) {
  struct Release {
    int major, minor;
    const char* name;
  } releases[] = {{8, 0, "2000"},  {9, 0, "2005"},  {10, 0, "2008"}, {10, 50, "2008 R2"},
                  {11, 0, "2012"}, {12, 0, "2014"}, {13, 0, "2016"}, {14, 0, "2017"},
                  {15, 0, "2019"}, {16, 0, "2022"}, {17, 0, "2025"}};
  // Both numbers must match; an unlisted pair falls back to the full version text.
  for (const Release& r : releases)
    if (r.major == v.major && r.minor == v.minor) return std::string("SQL Server ") + r.name;
  return "SQL Server " + v.text;
}

bool hasAlterRoleMember(const ServerVersion& v) { return v.major >= 11; }
bool hasSessionDatabaseId(const ServerVersion& v) { return v.major >= 11; }

bool hasServerServicesView(const ServerVersion& v) {
  // So 10.50.2500 has it, 10.50.1600 does not, and 11 or later does whatever its build.
  if (v.major != 10) return v.major > 10;
  return v.minor > 50 || (v.minor == 50 && v.build >= 2500);
}

int64_t expressLimitBytes(const ServerVersion& v) {
  const int64_t gb = int64_t(1) << 30;
  // Tested from the newest down: 17 gives 50 GB, 16.0 and 10.50 give 10 GB, 10.0 gives 4 GB.
  if (v.major >= 17) return 50 * gb;
  if (v.major > 10 || (v.major == 10 && v.minor >= 50)) return 10 * gb;
  return 4 * gb;
}

}  // namespace arcadel
