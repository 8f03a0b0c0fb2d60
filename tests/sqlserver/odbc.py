"""A small ODBC client over ctypes (unixODBC + the FreeTDS driver), so that
tests reach the test server through the same client stack as the program."""

import ctypes
import ctypes.util

SQL_HANDLE_ENV, SQL_HANDLE_DBC, SQL_HANDLE_STMT = 1, 2, 3
SQL_SUCCESS, SQL_SUCCESS_WITH_INFO, SQL_NO_DATA, SQL_ERROR = 0, 1, 100, -1
SQL_NTS, SQL_NULL_DATA = -3, -1
SQL_ATTR_ODBC_VERSION, SQL_OV_ODBC3 = 200, 3
SQL_ATTR_LOGIN_TIMEOUT, SQL_ATTR_CONNECTION_TIMEOUT = 103, 113
SQL_ATTR_QUERY_TIMEOUT = 0
SQL_PARAM_INPUT = 1
SQL_C_CHAR, SQL_C_WCHAR, SQL_C_SLONG, SQL_C_SBIGINT, SQL_C_BINARY = 1, -8, -16, -25, -2
SQL_CHAR, SQL_VARCHAR, SQL_WCHAR, SQL_WVARCHAR, SQL_WLONGVARCHAR = 1, 12, -8, -9, -10
SQL_INTEGER, SQL_SMALLINT, SQL_TINYINT, SQL_BIGINT, SQL_BIT = 4, 5, -6, -5, -7
SQL_NUMERIC, SQL_DECIMAL = 2, 3
SQL_BINARY, SQL_VARBINARY, SQL_LONGVARBINARY = -2, -3, -4
SQL_DIAG_SS_MSGSTATE, SQL_DIAG_SS_SEVERITY, SQL_DIAG_SS_SRVNAME = -1150, -1151, -1152
SQL_DIAG_SS_PROCNAME, SQL_DIAG_SS_LINE = -1153, -1154
SQL_DIAG_SERVER_NAME = 11

INTEGER_TYPES = {SQL_INTEGER, SQL_SMALLINT, SQL_TINYINT, SQL_BIGINT, SQL_BIT}
BINARY_TYPES = {SQL_BINARY, SQL_VARBINARY, SQL_LONGVARBINARY}

SQLLEN = ctypes.c_ssize_t
SQLULEN = ctypes.c_size_t
HANDLE = ctypes.c_void_p

_lib = None


def lib():
    global _lib
    if _lib is None:
        _lib = ctypes.CDLL(ctypes.util.find_library("odbc") or "libodbc.so.2")
        sig = {
            "SQLAllocHandle": [ctypes.c_short, HANDLE, ctypes.POINTER(HANDLE)],
            "SQLFreeHandle": [ctypes.c_short, HANDLE],
            "SQLSetEnvAttr": [HANDLE, ctypes.c_int, ctypes.c_void_p, ctypes.c_int],
            "SQLSetConnectAttr": [HANDLE, ctypes.c_int, ctypes.c_void_p, ctypes.c_int],
            "SQLSetStmtAttr": [HANDLE, ctypes.c_int, ctypes.c_void_p, ctypes.c_int],
            "SQLDriverConnectW": [HANDLE, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_short, ctypes.c_void_p,
                                  ctypes.c_short, ctypes.POINTER(ctypes.c_short), ctypes.c_ushort],
            "SQLDisconnect": [HANDLE],
            "SQLExecDirectW": [HANDLE, ctypes.c_char_p, ctypes.c_int],
            "SQLPrepareW": [HANDLE, ctypes.c_char_p, ctypes.c_int],
            "SQLExecute": [HANDLE],
            "SQLBindParameter": [HANDLE, ctypes.c_ushort, ctypes.c_short, ctypes.c_short, ctypes.c_short, SQLULEN,
                                 ctypes.c_short, ctypes.c_void_p, SQLLEN, ctypes.POINTER(SQLLEN)],
            "SQLNumResultCols": [HANDLE, ctypes.POINTER(ctypes.c_short)],
            "SQLDescribeColW": [HANDLE, ctypes.c_ushort, ctypes.c_void_p, ctypes.c_short,
                                ctypes.POINTER(ctypes.c_short), ctypes.POINTER(ctypes.c_short),
                                ctypes.POINTER(SQLULEN), ctypes.POINTER(ctypes.c_short),
                                ctypes.POINTER(ctypes.c_short)],
            "SQLFetch": [HANDLE],
            "SQLGetData": [HANDLE, ctypes.c_ushort, ctypes.c_short, ctypes.c_void_p, SQLLEN,
                           ctypes.POINTER(SQLLEN)],
            "SQLMoreResults": [HANDLE],
            "SQLRowCount": [HANDLE, ctypes.POINTER(SQLLEN)],
            "SQLGetDiagRecW": [ctypes.c_short, HANDLE, ctypes.c_short, ctypes.c_void_p,
                               ctypes.POINTER(ctypes.c_int), ctypes.c_void_p, ctypes.c_short,
                               ctypes.POINTER(ctypes.c_short)],
            "SQLGetDiagFieldW": [ctypes.c_short, HANDLE, ctypes.c_short, ctypes.c_short, ctypes.c_void_p,
                                 ctypes.c_short, ctypes.POINTER(ctypes.c_short)],
        }
        for name, args in sig.items():
            fn = getattr(_lib, name)
            fn.argtypes = args
            fn.restype = ctypes.c_short
    return _lib


def _wide(s):
    return (s + "\0").encode("utf-16-le")


def _from_wide(buf, nchars):
    return bytes(buf)[:nchars * 2].decode("utf-16-le", "replace")


class Diag:
    """One diagnostic record, with the SQL Server specific fields FreeTDS gives."""

    def __init__(self, sqlstate, native, message, severity=None, msgstate=None, srvname=None, procname=None,
                 line=None):
        self.sqlstate, self.native, self.message = sqlstate, native, message
        self.severity, self.msgstate, self.srvname, self.procname, self.line = \
            severity, msgstate, srvname, procname, line

    def __repr__(self):
        return "Diag(%s, %d, %r, severity=%r, state=%r, server=%r)" % (
            self.sqlstate, self.native, self.message, self.severity, self.msgstate, self.srvname)


def diagnostics(htype, handle):
    out = []
    i = 1
    while True:
        state = ctypes.create_string_buffer(16)
        native = ctypes.c_int()
        text = ctypes.create_string_buffer(2 * 16000 + 2)
        tlen = ctypes.c_short()
        rc = lib().SQLGetDiagRecW(htype, handle, i, state, ctypes.byref(native), text, 16000, ctypes.byref(tlen))
        if rc not in (SQL_SUCCESS, SQL_SUCCESS_WITH_INFO):
            return out
        d = Diag(_from_wide(state, 5), native.value, _from_wide(text, min(tlen.value, 15999)))
        for field, attr in ((SQL_DIAG_SS_SEVERITY, "severity"), (SQL_DIAG_SS_MSGSTATE, "msgstate"),
                            (SQL_DIAG_SS_LINE, "line")):
            v = ctypes.c_int()
            if lib().SQLGetDiagFieldW(htype, handle, i, field, ctypes.byref(v), 0, None) in (0, 1):
                setattr(d, attr, v.value)
        for field, attr in ((SQL_DIAG_SS_SRVNAME, "srvname"), (SQL_DIAG_SS_PROCNAME, "procname")):
            buf = ctypes.create_string_buffer(1024)
            n = ctypes.c_short()
            if lib().SQLGetDiagFieldW(htype, handle, i, field, buf, 1000, ctypes.byref(n)) in (0, 1):
                setattr(d, attr, _from_wide(buf, n.value // 2))
        out.append(d)
        i += 1


class OdbcError(Exception):
    def __init__(self, where, diags, results=None):
        self.where, self.diags, self.results = where, diags, results or []
        super().__init__("%s: %s" % (where, "; ".join(
            "[%s] (%d) %s" % (d.sqlstate, d.native, d.message) for d in diags) or "no diagnostics"))

    @property
    def natives(self):
        return [d.native for d in self.diags]


class Result:
    def __init__(self):
        self.sets = []        # [(column names, rows)]
        self.types = []       # per set, the SQL data type of each column (SQLDescribeCol)
        self.rowcounts = []
        self.messages = []    # Diag records of SQL_SUCCESS_WITH_INFO

    @property
    def rows(self):
        return self.sets[0][1] if self.sets else []

    @property
    def columns(self):
        return self.sets[0][0] if self.sets else []

    def scalar(self):
        return self.sets[0][1][0][0]


def conn_string(port=None, user="sa", password="", database="master", server="127.0.0.1", app="Arcadel 0.3.1",
                extra=""):
    parts = ["DRIVER=FreeTDS", "SERVER=%s" % server]
    if port is not None:
        parts.append("PORT=%d" % port)
    parts += ["UID=%s" % user, "PWD={%s}" % password.replace("}", "}}"), "DATABASE=%s" % database,
              "TDS_Version=7.4", "APP=%s" % app, "Encrypt=no"]
    s = ";".join(parts) + ";"
    return s + extra


class Connection:
    def __init__(self, connstr, login_timeout=10):
        self.env = HANDLE()
        self.dbc = HANDLE()
        L = lib()
        L.SQLAllocHandle(SQL_HANDLE_ENV, None, ctypes.byref(self.env))
        L.SQLSetEnvAttr(self.env, SQL_ATTR_ODBC_VERSION, ctypes.c_void_p(SQL_OV_ODBC3), 0)
        L.SQLAllocHandle(SQL_HANDLE_DBC, self.env, ctypes.byref(self.dbc))
        if login_timeout:
            L.SQLSetConnectAttr(self.dbc, SQL_ATTR_LOGIN_TIMEOUT, ctypes.c_void_p(login_timeout), 0)
        out = ctypes.create_string_buffer(4096)
        olen = ctypes.c_short()
        rc = L.SQLDriverConnectW(self.dbc, None, _wide(connstr), SQL_NTS, out, 1000, ctypes.byref(olen), 0)
        self.connect_messages = diagnostics(SQL_HANDLE_DBC, self.dbc)
        if rc not in (SQL_SUCCESS, SQL_SUCCESS_WITH_INFO):
            err = OdbcError("connect", self.connect_messages)
            self._free()
            raise err
        self.connected = True

    def _free(self):
        if self.dbc:
            lib().SQLFreeHandle(SQL_HANDLE_DBC, self.dbc)
            self.dbc = HANDLE()
        if self.env:
            lib().SQLFreeHandle(SQL_HANDLE_ENV, self.env)
            self.env = HANDLE()

    def close(self):
        if getattr(self, "connected", False):
            lib().SQLDisconnect(self.dbc)
            self.connected = False
        self._free()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def execute(self, sql, params=(), timeout=None, prepare=False):
        """Run one statement text; params are bound in order (int, str, None,
        bytes, or (sql type name, value) with names 'varchar', 'bigint')."""
        L = lib()
        stmt = HANDLE()
        L.SQLAllocHandle(SQL_HANDLE_STMT, self.dbc, ctypes.byref(stmt))
        keep = []
        try:
            if timeout is not None:
                L.SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT, ctypes.c_void_p(timeout), 0)
            for i, p in enumerate(params, 1):
                self._bind(stmt, i, p, keep)
            text = _wide(sql)
            if prepare:
                rc = L.SQLPrepareW(stmt, text, SQL_NTS)
                if rc == SQL_ERROR:
                    raise OdbcError("prepare", diagnostics(SQL_HANDLE_STMT, stmt))
                rc = L.SQLExecute(stmt)
            else:
                rc = L.SQLExecDirectW(stmt, text, SQL_NTS)
            result = Result()
            if rc == SQL_ERROR:
                raise OdbcError("execute", diagnostics(SQL_HANDLE_STMT, stmt), result)
            while rc != SQL_NO_DATA:
                if rc == SQL_SUCCESS_WITH_INFO:
                    result.messages += diagnostics(SQL_HANDLE_STMT, stmt)
                self._collect(stmt, result)
                rc = L.SQLMoreResults(stmt)
                if rc == SQL_ERROR:
                    raise OdbcError("more results", diagnostics(SQL_HANDLE_STMT, stmt), result)
            return result
        finally:
            L.SQLFreeHandle(SQL_HANDLE_STMT, stmt)

    def _bind(self, stmt, i, p, keep):
        kind = None
        if isinstance(p, tuple):
            kind, p = p
        ind = SQLLEN(0)
        if p is None:
            ctype, stype, size, buf, blen = SQL_C_CHAR, SQL_VARCHAR, 1, None, 0
            ind.value = SQL_NULL_DATA
        elif isinstance(p, int) and kind != "varchar":
            big = kind == "bigint" or not (-2 ** 31 <= p < 2 ** 31)
            buf = (ctypes.c_int64 if big else ctypes.c_int32)(p)
            ctype, stype = (SQL_C_SBIGINT, SQL_BIGINT) if big else (SQL_C_SLONG, SQL_INTEGER)
            size, blen = 0, 0
        elif isinstance(p, bytes):
            buf = ctypes.create_string_buffer(p, len(p))
            ctype, stype, size, blen = SQL_C_BINARY, SQL_VARBINARY, max(len(p), 1), len(p)
            ind.value = len(p)
        elif kind == "varchar":
            raw = str(p).encode("utf-8")
            buf = ctypes.create_string_buffer(raw, len(raw) + 1)
            ctype, stype, size, blen = SQL_C_CHAR, SQL_VARCHAR, max(len(raw), 1), len(raw) + 1
            ind.value = len(raw)
        else:
            raw = str(p).encode("utf-16-le")
            buf = ctypes.create_string_buffer(raw + b"\0\0", len(raw) + 2)
            ctype, stype, size, blen = SQL_C_WCHAR, SQL_WVARCHAR, max(len(raw) // 2, 1), len(raw) + 2
            ind.value = len(raw)
        keep += [buf, ind]
        rc = lib().SQLBindParameter(stmt, i, SQL_PARAM_INPUT, ctype, stype, size, 0,
                                    ctypes.c_void_p(ctypes.addressof(buf)) if buf is not None else None, blen,
                                    ctypes.byref(ind))
        if rc == SQL_ERROR:
            raise OdbcError("bind", diagnostics(SQL_HANDLE_STMT, stmt))

    def _collect(self, stmt, result):
        L = lib()
        ncols = ctypes.c_short()
        L.SQLNumResultCols(stmt, ctypes.byref(ncols))
        if ncols.value <= 0:
            n = SQLLEN()
            L.SQLRowCount(stmt, ctypes.byref(n))
            result.rowcounts.append(n.value)
            return
        names, types = [], []
        for c in range(1, ncols.value + 1):
            name = ctypes.create_string_buffer(512)
            nlen, dtype, dec, nullable = ctypes.c_short(), ctypes.c_short(), ctypes.c_short(), ctypes.c_short()
            size = SQLULEN()
            L.SQLDescribeColW(stmt, c, name, 250, ctypes.byref(nlen), ctypes.byref(dtype), ctypes.byref(size),
                              ctypes.byref(dec), ctypes.byref(nullable))
            names.append(_from_wide(name, nlen.value))
            types.append((dtype.value, dec.value))
        rows = []
        while True:
            rc = L.SQLFetch(stmt)
            if rc == SQL_NO_DATA:
                break
            if rc == SQL_ERROR:
                raise OdbcError("fetch", diagnostics(SQL_HANDLE_STMT, stmt), result)
            rows.append([self._get(stmt, c, t) for c, t in enumerate(types, 1)])
        result.sets.append((names, rows))
        result.types.append([t for t, _ in types])

    def _get(self, stmt, col, typ):
        L = lib()
        dtype, scale = typ
        ind = SQLLEN()
        if dtype in INTEGER_TYPES:
            v = ctypes.c_int64()
            rc = L.SQLGetData(stmt, col, SQL_C_SBIGINT, ctypes.byref(v), 8, ctypes.byref(ind))
            if rc == SQL_ERROR:
                raise OdbcError("get data", diagnostics(SQL_HANDLE_STMT, stmt))
            return None if ind.value == SQL_NULL_DATA else v.value
        ctype = SQL_C_BINARY if dtype in BINARY_TYPES else SQL_C_WCHAR
        out = b""
        while True:
            buf = ctypes.create_string_buffer(8192)
            rc = L.SQLGetData(stmt, col, ctype, buf, 8192, ctypes.byref(ind))
            if rc == SQL_NO_DATA:
                break
            if rc == SQL_ERROR:
                raise OdbcError("get data", diagnostics(SQL_HANDLE_STMT, stmt))
            if ind.value == SQL_NULL_DATA:
                return None
            room = 8192 if ctype == SQL_C_BINARY else 8190
            got = room if (ind.value < 0 or ind.value > room) else ind.value
            out += buf.raw[:got]
            if rc == SQL_SUCCESS:
                break
        if ctype == SQL_C_BINARY:
            return out
        text = out.decode("utf-16-le", "replace")
        if dtype in (SQL_NUMERIC, SQL_DECIMAL) and scale == 0:
            return int(text)
        return text
