#include <windows.h>
#include <sql.h>
#include <sqlext.h>

#include <vector>

#include "db.h"
#include "text.h"
#include "wide_win32.h"

namespace arcadel {

// The best driver installed (preferredSqlDrivers); FreeTDS is there under
// Wine, which exposes the host's unixODBC drivers.
Err sqlDriver(std::string& driver) {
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
  driver = chooseSqlDriver(installed);
  if (driver.empty()) return newError("no hay ningún controlador ODBC de SQL Server instalado");
  return {};
}

}  // namespace arcadel
