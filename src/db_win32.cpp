#include <windows.h>
#include <sql.h>
#include <sqlext.h>

#include <vector>

#include "db.h"
#include "text.h"
#include "wide_win32.h"

namespace arcadel {

// The newest Microsoft driver that is installed: 18 and 17 speak the current
// protocol; "SQL Server" ships with every Windows. FreeTDS (as Wine exposes the
// host's unixODBC drivers) is the last resort.
Err sqlDriver(std::string& driver) {
  static const char* const preferred[] = {"ODBC Driver 18 for SQL Server", "ODBC Driver 17 for SQL Server",
                                          "SQL Server", "FreeTDS"};
  std::vector<std::string> installed;
  SQLHENV env = nullptr;
  if (SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLUSMALLINT dir = SQL_FETCH_FIRST;
    for (;;) {
      wchar_t desc[512], attrs[2048];
      SQLSMALLINT descLen = 0, attrLen = 0;
      SQLRETURN r = SQLDriversW(env, dir, desc, 512, &descLen, attrs, 2048, &attrLen);
      if (!SQL_SUCCEEDED(r)) break;
      installed.push_back(narrow(desc));
      dir = SQL_FETCH_NEXT;
    }
    SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
  for (const char* want : preferred)
    for (const std::string& name : installed)
      if (equalFold(name, want)) {
        driver = name;
        return {};
      }
  return newError("no hay ningún controlador ODBC de SQL Server instalado");
}

}  // namespace arcadel
