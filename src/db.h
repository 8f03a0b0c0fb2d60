// SQL Server connections through ODBC: settings, statements with parameters
// @p1, @p2 ... bound in order, results read by position or column name, short
// error codes, and the listing of user databases.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "error.h"

namespace arcadel {

// A deadline shared by the SQL calls of one piece of work; none by default.
struct Context {
  bool hasDeadline = false;
  std::chrono::steady_clock::time_point deadline;
};

Context background();
// The parent's deadline or seconds from now, whichever comes first.
Context withTimeout(const Context& parent, double seconds);
// Seconds left before the deadline (negative once it has passed); a large
// number when there is none.
double remainingSeconds(const Context& ctx);

// A statement parameter: text (sent as nvarchar) or a 64-bit integer.
struct SqlParam {
  bool isInt = false;
  std::string text;
  int64_t i = 0;
};
inline SqlParam sqlText(const std::string& s) { return SqlParam{false, s, 0}; }
inline SqlParam sqlInt(int64_t v) { return SqlParam{true, "", v}; }

struct SqlValue {
  bool null = true;
  bool isInt = false;
  int64_t i = 0;
  std::string text;  // every non-null value also as text
};

struct ResultSet {
  std::vector<std::string> columns;
  std::vector<std::vector<SqlValue>> rows;
  // Index of a column by name (ignoring case), or -1.
  int column(const std::string& name) const;
};

// One open connection; closed when it goes out of scope. Like a pool of one
// connection, it opens a new one for the next statement when the server or
// the network dropped it, so that a lost connection fails only the statement
// that was running (what follows, such as clean-up, still reaches the server).
class DB {
 public:
  DB() = default;
  ~DB();
  DB(DB&& other) noexcept;
  DB& operator=(DB&& other) noexcept;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  bool isOpen() const { return dbc_ != nullptr; }
  void close();

  void* env_ = nullptr;
  void* dbc_ = nullptr;
  // What openDB was given, to connect again.
  std::string server_, login_, password_, database_;
};

// Connects to server ("host", "host\instance", ".", "(local)", "") as login
// (SQL Server authentication) or, with an empty login, with the Windows
// identity of the process; no password is sent then.
Err openDB(const Context& ctx, const std::string& server, const std::string& login, const std::string& password,
           const std::string& database, DB& db);

// Runs a statement (or a batch) and discards its rows.
Err execSQL(const Context& ctx, DB& db, const std::string& sql, const std::vector<SqlParam>& params = {});
// Runs a statement and returns its first result set that has columns.
Err querySQL(const Context& ctx, DB& db, const std::string& sql, const std::vector<SqlParam>& params, ResultSet& rs);
// The first column of the first row as an integer (NULL is an error).
Err queryInt(const Context& ctx, DB& db, const std::string& sql, const std::vector<SqlParam>& params, int64_t& value);

// Asks the server to stop the statement that is running now, if any; called
// from another thread (an interruption), the statement's own call then returns
// an error.
void cancelRunningStatement();

// Typed reads of one value.
Err scanInt(const SqlValue& v, int64_t& out);
Err scanText(const SqlValue& v, std::string& out);

// "sql: no rows in result set"
extern const Err ErrNoRows;

// 1 when the connected login is a sysadmin, else 0.
inline constexpr const char* sysadminQuery = "SELECT ISNULL(IS_SRVROLEMEMBER('sysadmin'),0)";

// The short code of an error: "sin_conexion", "sin_permiso",
// "no_se_pudo_escribir_la_copia", "login_fallido" or "sql_%d".
std::string errCode(const Err& err);
// The SQL Server error number carried by err or an error it wraps; 0 when none.
int serverErrorNumber(const Err& err);
// Every SQL Server error number that err (or an error it wraps) carries, in
// the order the driver reported them; empty when the server sent none.
std::vector<int> serverErrorNumbers(const Err& err);

bool validIdent(const std::string& name);
// Whether login is one of the program's own ("copia_...").
bool isOwnLogin(const std::string& login);
// Nothing when login is one of the program's own, else an error.
Err safeToDrop(const std::string& login);
// The user databases whose names are safe identifiers, sorted by name.
Err userDatabases(const Context& ctx, DB& db, std::vector<std::string>& names);

// --- Connection settings (exposed for tests) ---

struct ConnSettings {
  std::string host;      // "localhost" for ".", "" and "(local)"
  std::string instance;  // empty for the default instance
  std::string database;
  std::string login;  // empty: Windows integrated authentication
  std::string password;
};
ConnSettings connSettings(const std::string& server, const std::string& login, const std::string& password,
                          const std::string& database);
// The ODBC connection string for a driver; the FreeTDS driver and Microsoft's
// drivers take different keywords.
std::string connectionString(const std::string& driver, const ConnSettings& s, const std::string& windowsUser);

// Platform part: the ODBC driver to use (the newest Microsoft SQL Server
// driver on Windows, else FreeTDS), or an error when none is installed.
Err sqlDriver(std::string& driver);

// The drivers taken, best first: every Microsoft driver that speaks TLS 1.2 on
// its own (ODBC Driver 18 down to 11, then the SQL Server Native Client that
// SQL Server 2012-2017 install), then the "SQL Server" driver of every Windows,
// then FreeTDS. Names compare without regard to letter case.
const std::vector<std::string>& preferredSqlDrivers();
// The first of preferredSqlDrivers that is installed, as the system names it; empty when none is.
std::string chooseSqlDriver(const std::vector<std::string>& installed);
// Whether a driver understands TrustServerCertificate (the Microsoft drivers but the old "SQL Server").
bool trustsCertificateKeyword(const std::string& driver);

}  // namespace arcadel
