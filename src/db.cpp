// The ODBC calls are the same on both systems (odbc32 on Windows, unixODBC on
// Linux); the build includes the Windows headers first where they are needed.
#include "db.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <regex>

#include "osenv.h"
#include "program.h"
#include "text.h"

namespace arcadel {

const Err ErrNoRows = newError("sql: no rows in result set");

Context background() { return {}; }

Context withTimeout(const Context& parent, double seconds) {
  Context c = parent;
  auto d = std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  if (!c.hasDeadline || d < c.deadline) c.deadline = d;
  c.hasDeadline = true;
  return c;
}

double remainingSeconds(const Context& ctx) {
  if (!ctx.hasDeadline) return 1e18;
  return std::chrono::duration<double>(ctx.deadline - std::chrono::steady_clock::now()).count();
}

static Err deadlineExceeded() { return newError("context deadline exceeded"); }

int ResultSet::column(const std::string& name) const {
  for (size_t i = 0; i < columns.size(); i++)
    if (equalFold(columns[i], name)) return int(i);
  return -1;
}

// --- UTF-8 <-> the drivers' 16-bit characters ---

static std::vector<SQLWCHAR> toWide(const std::string& s) {
  std::vector<SQLWCHAR> out;
  out.reserve(s.size() + 1);
  for (size_t i = 0, len; i < s.size(); i += len) {
    char32_t r = decodeRune(s, i, &len);
    if (r >= 0x10000) {
      r -= 0x10000;
      out.push_back(SQLWCHAR(0xD800 + (r >> 10)));
      out.push_back(SQLWCHAR(0xDC00 + (r & 0x3FF)));
    } else {
      out.push_back(SQLWCHAR(r));
    }
  }
  out.push_back(0);
  return out;
}

static std::string fromWide(const SQLWCHAR* w, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) {
    char32_t c = w[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(w[i + 1]) - 0xDC00);
      i++;
    }
    appendRune(out, c);
  }
  return out;
}

// --- Diagnostics ---

// Whether a diagnostic record is a message that the server sent. Drivers put
// their own client-side numbers into the native-error field too (FreeTDS
// reports an unreachable server as 08S01 with 20009); those must never look
// like server errors. Microsoft's drivers name the data source as the last
// bracketed part of the text ("[SQL Server]") only for the server's messages;
// FreeTDS writes that part on every message and keeps its own numbers in
// 20000-20099.
static bool serverRecord(const std::vector<std::string>& origin, SQLINTEGER native) {
  if (native <= 0) return false;
  if (!origin.empty() && equalFold(origin[0], "FreeTDS")) return native < 20000 || native > 20099;
  return origin.size() >= 2 && origin.back() == "SQL Server";
}

// Collects the diagnostic records of a handle into one error.
static Err diagError(SQLSMALLINT type, SQLHANDLE h, const std::string& what) {
  std::vector<std::string> messages;
  std::vector<int> numbers;
  for (SQLSMALLINT rec = 1; rec <= 50; rec++) {
    SQLWCHAR state[6] = {0};
    SQLINTEGER native = 0;
    SQLWCHAR text[2048];
    SQLSMALLINT len = 0;
    SQLRETURN r = SQLGetDiagRecW(type, h, rec, state, &native, text, SQLSMALLINT(std::size(text)), &len);
    if (r == SQL_NO_DATA || !SQL_SUCCEEDED(r)) break;
    size_t n = std::min<size_t>(size_t(len), std::size(text) - 1);
    std::string msg = fromWide(text, n);
    std::vector<std::string> origin;
    while (!msg.empty() && msg[0] == '[') {
      size_t close = msg.find(']');
      if (close == std::string::npos) break;
      origin.push_back(msg.substr(1, close - 1));
      msg.erase(0, close + 1);
    }
    msg = trimSpace(msg);
    if (serverRecord(origin, native)) numbers.push_back(int(native));
    // The server's words may carry names that anyone chose (a database, a
    // client's program name): never raw line ends on the console or in the log.
    if (!msg.empty()) msg = shownText(msg);
    if (!msg.empty() && std::find(messages.begin(), messages.end(), msg) == messages.end()) messages.push_back(msg);
  }
  std::string text = join(messages, " ");
  if (text.empty()) text = what + ": unknown ODBC error";
  auto info = std::make_shared<ErrorInfo>();
  info->text = "mssql: " + text;
  info->serverNumbers = numbers;
  return Err{info};
}

static const std::vector<int>* serverNumbersOf(const Err& err) {
  for (const ErrorInfo* p = err.info.get(); p; p = p->wrapped.info.get())
    if (!p->serverNumbers.empty()) return &p->serverNumbers;
  return nullptr;
}

namespace {
const int permissionNumbers[] = {229, 262, 3110};
const int writeNumbers[] = {3201, 3013};
const int loginNumbers[] = {18456, 18470};

template <size_t N>
bool among(int n, const int (&set)[N]) {
  return std::find(std::begin(set), std::end(set), n) != std::end(set);
}
}  // namespace

// One failure often carries several server messages (a refused BACKUP sends
// 262 and then the generic 3013; a login to a missing database sends 4060 and
// 18456), and drivers do not keep their order. The most telling number wins:
// a refusal for lack of rights, then a backup device that cannot be written,
// then any other server error, then a refused login.
int serverErrorNumber(const Err& err) {
  const std::vector<int>* numbers = serverNumbersOf(err);
  if (!numbers) return 0;
  for (int n : *numbers)
    if (among(n, permissionNumbers)) return n;
  for (int n : *numbers)
    if (n == 3201) return n;
  for (int n : *numbers)
    if (!among(n, writeNumbers) && !among(n, loginNumbers)) return n;
  for (int n : *numbers)
    if (among(n, writeNumbers)) return n;
  return numbers->front();
}

std::vector<int> serverErrorNumbers(const Err& err) {
  const std::vector<int>* numbers = serverNumbersOf(err);
  return numbers ? *numbers : std::vector<int>{};
}

std::string errCode(const Err& err) {
  int n = serverErrorNumber(err);
  if (n == 0) return "sin_conexion";
  if (among(n, permissionNumbers)) return "sin_permiso";
  if (among(n, writeNumbers)) return "no_se_pudo_escribir_la_copia";
  if (among(n, loginNumbers)) return "login_fallido";
  return format("sql_%d", n);
}

// --- Connections ---

DB::~DB() { close(); }

DB::DB(DB&& o) noexcept
    : env_(o.env_),
      dbc_(o.dbc_),
      server_(std::move(o.server_)),
      login_(std::move(o.login_)),
      password_(std::move(o.password_)),
      database_(std::move(o.database_)) {
  o.env_ = o.dbc_ = nullptr;
}

DB& DB::operator=(DB&& o) noexcept {
  if (this != &o) {
    close();
    env_ = o.env_;
    dbc_ = o.dbc_;
    server_ = std::move(o.server_);
    login_ = std::move(o.login_);
    password_ = std::move(o.password_);
    database_ = std::move(o.database_);
    o.env_ = o.dbc_ = nullptr;
  }
  return *this;
}

void DB::close() {
  if (dbc_) {
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    dbc_ = nullptr;
  }
  if (env_) {
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
    env_ = nullptr;
  }
}

ConnSettings connSettings(const std::string& server, const std::string& login, const std::string& password,
                          const std::string& database) {
  ConnSettings s;
  size_t slash = server.find('\\');
  s.host = server.substr(0, slash);
  if (slash != std::string::npos) s.instance = server.substr(slash + 1);
  if (s.host.empty() || s.host == "." || equalFold(s.host, "(local)")) s.host = "localhost";
  s.database = database;
  s.login = login;
  if (!login.empty()) s.password = password;
  return s;
}

// A value in a connection string: braced when it holds characters that would
// end or confuse it.
static std::string connValue(const std::string& v) {
  if (v.find_first_of(";{}=") == std::string::npos && trimSpace(v) == v) return v;
  std::string out = "{";
  for (char c : v) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

std::string connectionString(const std::string& driver, const ConnSettings& s, const std::string& windowsUser) {
  std::string app = std::string("Arcadel ") + version;
  std::string cs = "DRIVER={" + driver + "};";
  bool freetds = contains(toLower(driver), "freetds");
  std::string host = s.host;
  if (freetds) {
    // "host,port" as SQL Server clients write it; FreeTDS wants the port apart.
    std::string port;
    if (size_t comma = host.find(','); comma != std::string::npos) {
      port = host.substr(comma + 1);
      host = host.substr(0, comma);
    }
    cs += "SERVER=" + connValue(s.instance.empty() ? host : host + "\\" + s.instance) + ";";
    // The default instance listens on 1433; FreeTDS would otherwise take the
    // port of its own configuration.
    if (port.empty() && s.instance.empty()) port = "1433";
    if (!port.empty()) cs += "PORT=" + connValue(port) + ";";
    cs += "TDS_Version=7.4;ClientCharset=UTF-8;Encryption=off;";
  } else {
    cs += "SERVER=" + connValue(s.instance.empty() ? host : host + "\\" + s.instance) + ";";
    cs += "Encrypt=no;";
    // An instance that forces encryption encrypts anyway; drivers 17 and 18
    // would then check SQL Server Express's self-signed certificate and refuse.
    if (trustsCertificateKeyword(driver)) cs += "TrustServerCertificate=yes;";
  }
  cs += "DATABASE=" + connValue(s.database) + ";APP=" + connValue(app) + ";";
  if (!s.login.empty()) {
    cs += "UID=" + connValue(s.login) + ";PWD=" + connValue(s.password) + ";";
  } else if (freetds && !windowsUser.empty()) {
    // Stand-in for Windows authentication where FreeTDS cannot do it: the
    // Windows user's login, with no password.
    cs += "UID=" + connValue(windowsUser) + ";PWD=;";
  } else {
    cs += "Trusted_Connection=yes;";
  }
  return cs;
}

Err openDB(const Context& ctx, const std::string& server, const std::string& login, const std::string& password,
           const std::string& database, DB& db) {
  db.close();
  std::string driver;
  if (Err e = sqlDriver(driver)) return e;
  ConnSettings s = connSettings(server, login, password, database);
  // The connection check may take 90 seconds at most, or less when the caller's deadline is nearer.
  Context pingCtx = withTimeout(ctx, 90);
  double left = remainingSeconds(pingCtx);
  if (left <= 0) return deadlineExceeded();
  SQLUINTEGER loginTimeout = SQLUINTEGER(std::max(1.0, std::ceil(std::min(60.0, left))));

  DB c;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &c.env_)))
    return newError("ODBC: no se pudo preparar el entorno");
  SQLSetEnvAttr(c.env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, c.env_, &c.dbc_))) {
    Err e = diagError(SQL_HANDLE_ENV, c.env_, "SQLAllocHandle");
    c.dbc_ = nullptr;
    return e;
  }
  SQLSetConnectAttr(c.dbc_, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(uintptr_t(loginTimeout)), 0);
  SQLSetConnectAttr(c.dbc_, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(uintptr_t(loginTimeout)), 0);
  std::vector<SQLWCHAR> cs = toWide(connectionString(driver, s, currentUserName()));
  SQLRETURN r = SQLDriverConnectW(c.dbc_, nullptr, cs.data(), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(r)) {
    Err e = diagError(SQL_HANDLE_DBC, c.dbc_, "SQLDriverConnect");
    SQLFreeHandle(SQL_HANDLE_DBC, c.dbc_);
    c.dbc_ = nullptr;
    return e;
  }
  c.server_ = server;
  c.login_ = login;
  c.password_ = password;
  c.database_ = database;
  db = std::move(c);
  return {};
}

// A connection that the server or the network dropped is replaced by a new one.
static Err reconnectIfDead(const Context& ctx, DB& db) {
  SQLUINTEGER dead = SQL_CD_FALSE;
  if (!SQL_SUCCEEDED(SQLGetConnectAttr(db.dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) || dead != SQL_CD_TRUE)
    return {};
  std::string server = db.server_, login = db.login_, password = db.password_, database = db.database_;
  return openDB(ctx, server, login, password, database, db);
}

// --- Statements ---

namespace {

// The statement that is running now, for cancelRunningStatement: the program
// runs one statement at a time, and another thread may only cancel it.
std::mutex runningMutex;
SQLHSTMT runningStatement = nullptr;

struct Stmt {
  SQLHSTMT h = nullptr;
  void setRunning(bool on) {
    std::lock_guard<std::mutex> hold(runningMutex);
    runningStatement = on ? h : nullptr;
  }
  ~Stmt() {
    if (!h) return;
    setRunning(false);
    SQLFreeHandle(SQL_HANDLE_STMT, h);
  }
};

// Turns the program's @p1, @p2 ... markers into ODBC's "?" and gives, for each
// marker in text order, the parameter it stands for.
Err prepareMarkers(const std::string& sql, size_t nparams, std::string& out, std::vector<size_t>& order) {
  out.clear();
  order.clear();
  bool quoted = false;
  for (size_t i = 0; i < sql.size(); i++) {
    char c = sql[i];
    if (c == '\'') quoted = !quoted;
    if (!quoted && c == '@' && i + 2 < sql.size() && sql[i + 1] == 'p' &&
        std::isdigit(static_cast<unsigned char>(sql[i + 2]))) {
      size_t j = i + 2;
      size_t n = 0;
      while (j < sql.size() && std::isdigit(static_cast<unsigned char>(sql[j]))) n = n * 10 + size_t(sql[j++] - '0');
      if (n < 1 || n > nparams) return newError(format("parámetro @p%d sin valor", n));
      order.push_back(n - 1);
      out += '?';
      i = j - 1;
      continue;
    }
    out += c;
  }
  return {};
}

bool integerType(SQLSMALLINT t) {
  return t == SQL_INTEGER || t == SQL_SMALLINT || t == SQL_TINYINT || t == SQL_BIGINT || t == SQL_BIT;
}

// The parameters bound in marker order; the buffers must live until the
// statement has run.
struct BoundParams {
  std::vector<std::vector<SQLWCHAR>> wide;
  std::vector<SQLBIGINT> ints;
  std::vector<SQLLEN> lens;
};

Err bindParameters(SQLHSTMT h, const std::vector<SqlParam>& params, const std::vector<size_t>& order, BoundParams& b) {
  b.wide.resize(order.size());
  b.ints.resize(order.size());
  b.lens.resize(order.size());
  for (size_t k = 0; k < order.size(); k++) {
    const SqlParam& p = params[order[k]];
    SQLRETURN r;
    if (p.isInt) {
      b.ints[k] = p.i;
      b.lens[k] = 0;
      r = SQLBindParameter(h, SQLUSMALLINT(k + 1), SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &b.ints[k], 0,
                           &b.lens[k]);
    } else {
      b.wide[k] = toWide(p.text);
      size_t chars = b.wide[k].size() - 1;
      b.lens[k] = SQLLEN(chars * sizeof(SQLWCHAR));
      SQLSMALLINT sqlType = chars > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
      r = SQLBindParameter(h, SQLUSMALLINT(k + 1), SQL_PARAM_INPUT, SQL_C_WCHAR, sqlType,
                           SQLULEN(std::max<size_t>(chars, 1)), 0, b.wide[k].data(), b.lens[k], &b.lens[k]);
    }
    if (!SQL_SUCCEEDED(r)) return diagError(SQL_HANDLE_STMT, h, "SQLBindParameter");
  }
  return {};
}

// The names and types of the current result's columns.
void describeColumns(SQLHSTMT h, SQLSMALLINT ncols, ResultSet& rs, std::vector<SQLSMALLINT>& types) {
  types.assign(size_t(ncols), 0);
  for (SQLSMALLINT c = 1; c <= ncols; c++) {
    SQLWCHAR name[256];
    SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    SQLDescribeColW(h, c, name, 256, &nameLen, &type, &size, &digits, &nullable);
    rs.columns.push_back(fromWide(name, std::min<size_t>(size_t(nameLen), 255)));
    types[size_t(c - 1)] = type;
  }
}

Err readIntegerValue(SQLHSTMT h, SQLSMALLINT c, SqlValue& v) {
  SQLBIGINT n = 0;
  SQLLEN ind = 0;
  if (!SQL_SUCCEEDED(SQLGetData(h, c, SQL_C_SBIGINT, &n, sizeof n, &ind)))
    return diagError(SQL_HANDLE_STMT, h, "SQLGetData");
  if (ind == SQL_NULL_DATA) return {};
  v.null = false;
  v.isInt = true;
  v.i = n;
  v.text = std::to_string(n);
  return {};
}

// Any other value as text, read in pieces of whatever length.
Err readTextValue(SQLHSTMT h, SQLSMALLINT c, SqlValue& v) {
  std::vector<SQLWCHAR> acc;
  for (;;) {
    SQLWCHAR buf[4096];
    SQLLEN ind = 0;
    SQLRETURN gr = SQLGetData(h, c, SQL_C_WCHAR, buf, sizeof buf, &ind);
    if (gr == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(gr)) return diagError(SQL_HANDLE_STMT, h, "SQLGetData");
    if (ind == SQL_NULL_DATA) break;
    v.null = false;
    size_t avail = sizeof buf / sizeof(SQLWCHAR) - 1;
    size_t n = (ind == SQL_NO_TOTAL || size_t(ind) / sizeof(SQLWCHAR) > avail) ? avail : size_t(ind) / sizeof(SQLWCHAR);
    acc.insert(acc.end(), buf, buf + n);
    if (gr == SQL_SUCCESS) break;
  }
  if (v.null) return {};
  v.text = fromWide(acc.data(), acc.size());
  // Whole numbers of other types (decimal, numeric) read as integers too.
  static const std::regex wholeNumber("-?[0-9]{1,18}");
  if (std::regex_match(v.text, wholeNumber)) {
    v.isInt = true;
    v.i = std::stoll(v.text);
  }
  return {};
}

// Every row of the current result.
Err readRows(SQLHSTMT h, const std::vector<SQLSMALLINT>& types, ResultSet& rs) {
  for (;;) {
    SQLRETURN fr = SQLFetch(h);
    if (fr == SQL_NO_DATA) return {};
    if (!SQL_SUCCEEDED(fr)) return diagError(SQL_HANDLE_STMT, h, "SQLFetch");
    std::vector<SqlValue> row(types.size());
    for (size_t c = 0; c < types.size(); c++) {
      SQLSMALLINT col = SQLSMALLINT(c + 1);
      if (Err e = integerType(types[c]) ? readIntegerValue(h, col, row[c]) : readTextValue(h, col, row[c])) return e;
    }
    rs.rows.push_back(std::move(row));
  }
}

// Reads the current result when it has columns (rs stays empty otherwise).
Err readResult(SQLHSTMT h, ResultSet& rs) {
  SQLSMALLINT ncols = 0;
  SQLNumResultCols(h, &ncols);
  if (ncols <= 0) return {};
  std::vector<SQLSMALLINT> types;
  describeColumns(h, ncols, rs, types);
  return readRows(h, types, rs);
}

}  // namespace

// Runs sql; when want is set, fills it with the first result set that has
// columns. Every result is drained so that the connection is free afterwards.
static Err runStatement(const Context& ctx, DB& db, const std::string& sql, const std::vector<SqlParam>& params,
                        ResultSet* want) {
  if (!db.isOpen()) return newError("sql: database is closed");
  double left = remainingSeconds(ctx);
  if (left <= 0) return deadlineExceeded();
  if (Err e = reconnectIfDead(ctx, db)) return e;
  std::string text;
  std::vector<size_t> order;
  if (Err e = prepareMarkers(sql, params.size(), text, order)) return e;

  Stmt st;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, db.dbc_, &st.h))) {
    st.h = nullptr;
    return diagError(SQL_HANDLE_DBC, db.dbc_, "SQLAllocHandle");
  }
  if (ctx.hasDeadline) {
    SQLULEN secs = SQLULEN(std::max(1.0, std::ceil(left)));
    SQLSetStmtAttr(st.h, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(uintptr_t(secs)), 0);
  }
  BoundParams bound;
  if (Err e = bindParameters(st.h, params, order, bound)) return e;

  std::vector<SQLWCHAR> wsql = toWide(text);
  st.setRunning(true);
  SQLRETURN r = SQLExecDirectW(st.h, wsql.data(), SQL_NTS);
  Err first;
  bool got = false;
  for (int round = 0; round < 1000 && r != SQL_NO_DATA; round++, r = SQLMoreResults(st.h)) {
    if (r == SQL_ERROR || r == SQL_INVALID_HANDLE) {
      if (!first) first = diagError(SQL_HANDLE_STMT, st.h, "SQLExecDirect");
      if (r == SQL_INVALID_HANDLE) break;
      continue;
    }
    if (!SQL_SUCCEEDED(r) || first) continue;
    ResultSet rs;
    first = readResult(st.h, rs);
    if (want && !got && !first && !rs.columns.empty()) {
      *want = std::move(rs);
      got = true;
    }
  }
  if (first) return first;
  if (want && !got) *want = ResultSet();
  return {};
}

void cancelRunningStatement() {
  std::lock_guard<std::mutex> hold(runningMutex);
  // The driver sends the server an attention; the statement then ends with an
  // error in the thread that runs it.
  if (runningStatement) SQLCancel(runningStatement);
}

Err execSQL(const Context& ctx, DB& db, const std::string& sql, const std::vector<SqlParam>& params) {
  return runStatement(ctx, db, sql, params, nullptr);
}

Err querySQL(const Context& ctx, DB& db, const std::string& sql, const std::vector<SqlParam>& params, ResultSet& rs) {
  return runStatement(ctx, db, sql, params, &rs);
}

Err scanInt(const SqlValue& v, int64_t& out) {
  if (v.null) return newError("sql: converting NULL to int64 is unsupported");
  if (!v.isInt) return newError(format("sql: converting %q to int64: invalid syntax", v.text));
  out = v.i;
  return {};
}

Err scanText(const SqlValue& v, std::string& out) {
  if (v.null) return newError("sql: converting NULL to string is unsupported");
  out = v.text;
  return {};
}

Err queryInt(const Context& ctx, DB& db, const std::string& sql, const std::vector<SqlParam>& params, int64_t& value) {
  ResultSet rs;
  if (Err e = querySQL(ctx, db, sql, params, rs)) return e;
  if (rs.rows.empty() || rs.rows[0].empty()) return ErrNoRows;
  return scanInt(rs.rows[0][0], value);
}

// --- Names ---

bool validIdent(const std::string& name) { return std::regex_match(name, ident); }

bool isOwnLogin(const std::string& login) { return std::regex_match(login, ownLogin); }

Err safeToDrop(const std::string& login) {
  if (isOwnLogin(login)) return {};
  return newError(format("el login %q no es de este programa (solo se borran logins copia_*): no se toca", login));
}

Err userDatabases(const Context& ctx, DB& db, std::vector<std::string>& names) {
  names.clear();
  ResultSet rs;
  if (Err e = querySQL(ctx, db,
                       "SELECT name FROM sys.databases WHERE database_id > 4 AND state_desc = 'ONLINE' AND name <> @p1 "
                       "ORDER BY name",
                       {sqlText(scratchDatabase)}, rs))
    return e;
  std::vector<std::string> kept;
  for (const auto& row : rs.rows) {
    std::string name;
    if (row.empty()) return newError("sql: expected 1 destination argument in Scan, not 0");
    if (Err e = scanText(row[0], name)) return e;
    // A name that is not a safe identifier is never backed up nor named anywhere.
    if (validIdent(name)) kept.push_back(name);
  }
  names = std::move(kept);
  return {};
}

const std::vector<std::string>& preferredSqlDrivers() {
  static const std::vector<std::string> drivers = {"ODBC Driver 18 for SQL Server",
                                                   "ODBC Driver 17 for SQL Server",
                                                   "ODBC Driver 13.1 for SQL Server",
                                                   "ODBC Driver 13 for SQL Server",
                                                   "ODBC Driver 11 for SQL Server",
                                                   "SQL Server Native Client 11.0",
                                                   "SQL Server Native Client 10.0",
                                                   "SQL Server",
                                                   "FreeTDS"};
  return drivers;
}

std::string chooseSqlDriver(const std::vector<std::string>& installed) {
  for (const std::string& want : preferredSqlDrivers())
    for (const std::string& name : installed)
      if (equalFold(name, want)) return name;
  return "";
}

bool trustsCertificateKeyword(const std::string& driver) {
  std::string lower = toLower(driver);
  return startsWith(lower, "odbc driver ") || startsWith(lower, "sql server native client");
}

}  // namespace arcadel
