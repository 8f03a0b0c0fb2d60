"""The statements the test server understands, recognised by their shape.

A batch is cut into tokens as SQL Server reads it (white space and comments
between tokens do not count, keywords ignore letter case, names may stand in
brackets or double quotes).  Each statement the server knows is a shape: its
keywords and clauses, with the places where a name or a value goes.  Parsing
a batch gives, per statement, the handler that runs it and the values taken
from the text: names and literals as they are, parameters (@P1) as Param, to
be bound when the statement runs.  Text that fits no shape is error 102, as a
real server refuses what it cannot parse.

In the shapes below, UPPER CASE words are keywords (written bare), lower case
words are names (sys, databases, dbo, types) that may also stand in brackets.
`python3 -m tests.sqlserver.grammar` prints the shapes.
"""

import re
from decimal import Decimal

from .messages import SqlError, msg


# ---------------------------------------------------------------------------
# Tokens

class Token:
    __slots__ = ("kind", "text", "value", "start", "end", "line")

    def __init__(self, kind, text, value, start, end, line):
        self.kind, self.text, self.value = kind, text, value  # kind: word name string var number op
        self.start, self.end, self.line = start, end, line

    def __repr__(self):
        return "%s(%r)" % (self.kind, self.text)

    def near(self):
        """How SQL Server names this token in "Incorrect syntax near"."""
        return self.value if self.kind in ("name", "string") else self.text


TOKEN = re.compile(r"""
    (?P<space>\s+|--[^\n]*)
  | (?P<string>[Nn]?'(?:[^']|'')*')
  | (?P<bracket>\[(?:[^\]]|\]\])*\])
  | (?P<quoted>"(?:[^"]|"")*")
  | (?P<var>@@?[^\W\d][\w@#$]*)
  | (?P<number>\d+(?:\.\d*)?|\.\d+)
  | (?P<word>[^\W\d][\w@#$]*|\#+[\w@#$]+)
  | (?P<op><>|!=|>=|<=|!<|!>|\S)
""", re.X)


def tokenize(text):
    """The tokens of a batch.  Raises SqlError for an unclosed quote or
    comment, as SQL Server does before it parses anything."""
    out, pos, line, n = [], 0, 1, len(text)
    while pos < n:
        if text.startswith("/*", pos):
            end = _comment_end(text, pos)
            if end is None:
                raise SqlError(msg(113))
            line += text.count("\n", pos, end)
            pos = end
            continue
        m = TOKEN.match(text, pos)
        kind, raw = m.lastgroup, m.group(0)
        unclosed_n = kind == "word" and raw in ("N", "n") and text.startswith("'", m.end())
        if unclosed_n or (kind == "op" and raw in ("'", "[", '"')):
            raise SqlError(msg(105, text[m.end() + 1 if unclosed_n else m.end():]))
        if kind != "space":
            out.append(Token(*_classify(kind, raw), pos, m.end(), line))
        line += raw.count("\n")
        pos = m.end()
    return out


def _comment_end(text, pos):
    """End of the block comment starting at pos (they nest), or None."""
    depth, i = 0, pos
    while i < len(text):
        if text.startswith("/*", i):
            depth, i = depth + 1, i + 2
        elif text.startswith("*/", i):
            depth, i = depth - 1, i + 2
            if depth == 0:
                return i
        else:
            i += 1
    return None


def _classify(kind, raw):
    if kind == "string":
        body = raw[raw.index("'") + 1:-1]
        return "string", raw, body.replace("''", "'")
    if kind == "bracket":
        return "name", raw, raw[1:-1].replace("]]", "]")
    if kind == "quoted":
        return "name", raw, raw[1:-1].replace('""', '"')
    if kind == "number":
        return "number", raw, Decimal(raw) if "." in raw else int(raw)
    return kind, raw, raw


# Words that cannot stand bare where a name goes (SQL Server's reserved
# keywords, the part of them these statements come near).
RESERVED = set("""
    ADD ALL ALTER AND ANY AS ASC BACKUP BEGIN BETWEEN BY CASE CHECK COLUMN COMMIT CREATE CROSS CURRENT
    DATABASE DBCC DEFAULT DELETE DENY DESC DISK DISTINCT DROP ELSE END EXEC EXECUTE EXISTS FILE FOR FROM
    FULL FUNCTION GRANT GROUP HAVING IF IN INDEX INNER INSERT INTO IS JOIN KEY LEFT LIKE NOT NULL
    OF OFF ON OR ORDER OUTER PROCEDURE RESTORE REVOKE RIGHT ROLLBACK SELECT SET TABLE TO TOP TRAN
    TRANSACTION UNION UPDATE USE USER VALUES WHERE WITH
""".split())


class Param:
    """A parameter named in the text (@P1), bound when the statement runs."""
    __slots__ = ("name",)

    def __init__(self, name):
        self.name = name

    def __eq__(self, other):
        return isinstance(other, Param) and other.name.lower() == self.name.lower()

    def __repr__(self):
        return "Param(%r)" % self.name


def bind(values, params, undeclared):
    """values with every Param replaced by its value from params (names
    compare without regard to case); undeclared(name) is raised for one
    that has none."""
    if isinstance(values, Param):
        if values.name.lower() not in params:
            raise undeclared(values.name)
        return params[values.name.lower()]
    if isinstance(values, dict):
        return {k: bind(v, params, undeclared) for k, v in values.items()}
    if isinstance(values, list):
        return [bind(v, params, undeclared) for v in values]
    return values


# ---------------------------------------------------------------------------
# Shapes.  A node matches tokens from a position and yields every (end,
# values) it can reach; the cursor remembers the furthest token looked at,
# which is where a statement that fits no shape goes wrong.

class Cursor:
    def __init__(self, tokens):
        self.tokens = tokens
        self.furthest = 0

    def at(self, i):
        self.furthest = max(self.furthest, i)
        return self.tokens[i] if i < len(self.tokens) else None


class Node:
    def match(self, cur, i, values):
        raise NotImplementedError

    def describe(self):
        raise NotImplementedError


class Word(Node):
    """One token of the shape: a keyword, a name, a literal, a sign."""

    def __init__(self, token):
        self.token = token
        self.is_name = token.kind == "word" and not token.text.isupper()

    def accepts(self, t):
        p = self.token
        if p.kind == "word":
            return (t.kind == "word" or (self.is_name and t.kind == "name")) and t.value.lower() == p.value.lower()
        if p.kind == "string":
            return t.kind == "string" and t.value.lower() == p.value.lower()
        if p.kind == "number":
            return t.kind == "number" and t.value == p.value
        if p.kind == "var":  # @@SPID and its kin ignore letter case
            return t.kind == "var" and t.value.lower() == p.value.lower()
        return t.kind == p.kind and t.text == p.text

    def match(self, cur, i, values):
        t = cur.at(i)
        if t is not None and self.accepts(t):
            yield i + 1, values

    def describe(self):
        return self.token.text


def _name(t):
    if t.kind == "name" or (t.kind == "word" and t.value.upper() not in RESERVED):
        return t.value
    return None


def _param(t):
    return Param(t.value) if t.kind == "var" and not t.value.startswith("@@") else None


def _literal(t):
    return t.value if t.kind in ("string", "number") else None


def _first(*readers):
    def read(t):
        for r in readers:
            v = r(t)
            if v is not None:
                return v
        return None
    return read


# What may stand in a captured place, and how the shapes print it.
KINDS = {
    "name": (_name, "name"),
    "name_or_param": (_first(_name, _param), "name|@param"),
    "value": (_first(_param, _literal), "@param|literal"),
    "string": (lambda t: t.value if t.kind == "string" else None, "'string'"),
    "number": (lambda t: t.value if t.kind == "number" and isinstance(t.value, int) else None, "n"),
}


def _same(a, b):
    if isinstance(a, str) and isinstance(b, str):
        return a.lower() == b.lower()
    return a == b


class Cap(Node):
    """One token whose value is kept under key.  A key met twice in one
    statement (an alias, say) must hold the same value both times; keys
    starting with _ are for that alone and do not reach the handler."""

    def __init__(self, key, kind):
        self.key, self.kind = key, kind
        self.read = KINDS[kind][0]

    def match(self, cur, i, values):
        t = cur.at(i)
        v = None if t is None else self.read(t)
        if v is None:
            return
        if self.key in values:
            if _same(values[self.key], v):
                yield i + 1, values
            return
        yield i + 1, dict(values, **{self.key: v})

    def describe(self):
        if self.key.startswith("_"):
            return "<alias %s>" % self.key[1:]
        return "<%s: %s>" % (self.key, KINDS[self.kind][1])


class Seq(Node):
    def __init__(self, parts):
        self.parts = parts

    def match(self, cur, i, values):
        return self._from(0, cur, i, values)

    def _from(self, k, cur, i, values):
        if k == len(self.parts):
            yield i, values
            return
        for j, v in self.parts[k].match(cur, i, values):
            yield from self._from(k + 1, cur, j, v)

    def describe(self):
        return " ".join(p.describe() for p in self.parts)


class Opt(Node):
    def __init__(self, node):
        self.node = node

    def match(self, cur, i, values):
        yield from self.node.match(cur, i, values)
        yield i, values

    def describe(self):
        return "[" + self.node.describe() + "]"


class Alt(Node):
    def __init__(self, nodes):
        self.nodes = nodes

    def match(self, cur, i, values):
        for n in self.nodes:
            yield from n.match(cur, i, values)

    def describe(self):
        return "{" + " | ".join(n.describe() for n in self.nodes) + "}"


class Flag(Node):
    """values[key] is True when node is there."""

    def __init__(self, key, node):
        self.key, self.node = key, node

    def match(self, cur, i, values):
        for j, v in self.node.match(cur, i, values):
            yield j, dict(v, **{self.key: True})

    def describe(self):
        return self.node.describe()


class Set(Node):
    """values[key] is value when node is there (which of several words it was)."""

    def __init__(self, key, value, node):
        self.key, self.value, self.node = key, value, node

    def match(self, cur, i, values):
        for j, v in self.node.match(cur, i, values):
            yield j, dict(v, **{self.key: self.value})

    def describe(self):
        return self.node.describe()


class Each(Node):
    """A clause that may come several times: each one's values go, as a
    dict, into the list values[key]."""

    def __init__(self, key, node):
        self.key, self.node = key, node

    def match(self, cur, i, values):
        for j, own in self.node.match(cur, i, {}):
            yield j, dict(values, **{self.key: values.get(self.key, []) + [own]})

    def describe(self):
        return self.node.describe()


class AnyOrder(Node):
    """Items separated by sep, in any order: each required one once, each
    optional one at most once, each repeated one any number of times; at
    least one item."""

    def __init__(self, sep, required=(), optional=(), repeated=()):
        self.sep = S(sep)
        self.items = [(n, "required") for n in required] + [(n, "optional") for n in optional] + \
                     [(n, "repeated") for n in repeated]

    def match(self, cur, i, values):
        return self._rest(cur, i, values, frozenset(), True)

    def _rest(self, cur, i, values, used, first):
        if not first:
            if all(k in used for k, (_, how) in enumerate(self.items) if how == "required"):
                yield i, values
            seps = list(self.sep.match(cur, i, values))
            if not seps:
                return
            i = seps[0][0]
        for k, (node, how) in enumerate(self.items):
            if k in used and how != "repeated":
                continue
            for j, v in node.match(cur, i, values):
                yield from self._rest(cur, j, v, used | {k}, False)

    def describe(self):
        parts = [n.describe() + {"required": "", "optional": "?", "repeated": "*"}[how] for n, how in self.items]
        return "any order of (%s)" % (" %s " % self.sep.describe()).join(parts)


def S(*parts):
    """A sequence; strings are read as tokens (keywords, names, signs)."""
    nodes = []
    for p in parts:
        if isinstance(p, str):
            nodes += [Word(t) for t in tokenize(p)]
        else:
            nodes.append(p)
    return nodes[0] if len(nodes) == 1 else Seq(nodes)


def O(*parts):
    return Opt(S(*parts))


def A(*choices):
    return Alt([S(c) for c in choices])


def isnull(*expr):
    """expr, or ISNULL(expr, 0): the answer never is NULL here."""
    return A(S("ISNULL (", S(*expr), ", 0 )"), S(*expr))


def typed(expr, sql_type):
    """CAST(expr AS type) or CONVERT(type, expr)."""
    return A(S("CAST (", expr, "AS", sql_type, ")"), S("CONVERT (", sql_type, ",", expr, ")"))


def top(key):
    return S("TOP", A(Cap(key, "number"), S("(", Cap(key, "number"), ")")))


def column(alias, name):
    """alias.name, the alias being the one the FROM clause gives."""
    return S(Cap(alias, "name"), ".", name)


class ListOf(AnyOrder):
    """One or more items separated by commas."""

    def __init__(self, item):
        super().__init__(",", repeated=[item])

    def describe(self):
        return self.items[0][0].describe() + " [, ...]"


# ---------------------------------------------------------------------------
# The statements understood.  (handler, shape); a handler may have several.

DISK = S("FROM DISK =", Cap("disk", "value"))
FILE_ONE = S("FILE = 1")  # each backup file here holds one backup set

SESSION_SWITCHES = ["ANSI_NULLS", "ANSI_PADDING", "ANSI_WARNINGS", "ANSI_NULL_DFLT_ON", "ANSI_NULL_DFLT_OFF",
                    "ARITHABORT", "ARITHIGNORE", "CONCAT_NULL_YIELDS_NULL", "QUOTED_IDENTIFIER",
                    "IMPLICIT_TRANSACTIONS", "CURSOR_CLOSE_ON_COMMIT", "XACT_ABORT", "NOCOUNT",
                    "NUMERIC_ROUNDABORT", "ANSI_DEFAULTS", "FMTONLY", "NO_BROWSETABLE"]
NUMBER_OR_MINUS = S(O("-"), Cap("setting", "number"))

# A type a server property is read as: nvarchar(n), varchar(n), sysname, int, bigint.
PROPERTY_TYPE = A(S(Set("type", "nvarchar", S("nvarchar")), "(", Cap("length", "number"), ")"),
                  S(Set("type", "varchar", S("varchar")), "(", Cap("length", "number"), ")"),
                  *(Set("type", t, S(t)) for t in ("sysname", "int", "bigint")))
SERVER_PROPERTY = A(A(S("CAST ( SERVERPROPERTY (", Cap("property", "string"), ") AS", PROPERTY_TYPE, ")"),
                      S("CONVERT (", PROPERTY_TYPE, ", SERVERPROPERTY (", Cap("property", "string"), ") )")),
                    Flag("version", S("@@VERSION")))


def role_check(role):
    """Whether the current user is in a fixed database role: IS_ROLEMEMBER
    (SQL Server 2012 and later) or IS_MEMBER (every version)."""
    return isnull(A("IS_ROLEMEMBER ( '%s' )" % role, "IS_MEMBER ( '%s' )" % role))


SHAPES = [
    ("select_one", S("SELECT 1")),
    ("set_option", S("SET", A(
        S(ListOf(A(*SESSION_SWITCHES)), A("ON", "OFF")),
        S("TEXTSIZE", NUMBER_OR_MINUS), S("LOCK_TIMEOUT", NUMBER_OR_MINUS),
        S("DATEFORMAT", Cap("setting", "name")), S("DATEFIRST", Cap("setting", "number")),
        S("LANGUAGE", Cap("setting", "name")),
        S("TRANSACTION ISOLATION LEVEL",
          A("READ UNCOMMITTED", "READ COMMITTED", "REPEATABLE READ", "SNAPSHOT", "SERIALIZABLE"))))),

    # Instance and session facts
    ("is_sysadmin", S("SELECT", isnull("IS_SRVROLEMEMBER ( 'sysadmin' )"))),
    ("edition", S("SELECT", typed(S("SERVERPROPERTY ( 'Edition' )"), S("nvarchar ( 128 )")))),
    ("engine_edition", S("SELECT", typed(S("SERVERPROPERTY ( 'EngineEdition' )"), S("int")))),
    ("default_paths", S("SELECT", typed(S("SERVERPROPERTY ( 'InstanceDefaultDataPath' )"), S("nvarchar ( 4000 )")),
                        ",", typed(S("SERVERPROPERTY ( 'InstanceDefaultLogPath' )"), S("nvarchar ( 4000 )")))),
    ("service_account", S("SELECT", O(top("rows")), "service_account FROM sys.dm_server_services "
                          "WHERE servicename LIKE 'SQL Server (%'")),
    ("rights", S("SELECT", isnull("HAS_PERMS_BY_NAME ( DB_NAME ( ) , 'DATABASE' , 'BACKUP DATABASE' )"), ",",
                 role_check("db_datawriter"), ",", role_check("db_owner"))),
    ("server_properties", S("SELECT", ListOf(Each("items", SERVER_PROPERTY)))),
    # The rights to read the partition figures and the tables' names
    ("view_rights", S("SELECT", isnull("HAS_PERMS_BY_NAME ( DB_NAME ( ) , 'DATABASE' , 'VIEW DATABASE STATE' )"),
                      ",", isnull("HAS_PERMS_BY_NAME ( DB_NAME ( ) , 'DATABASE' , 'VIEW DEFINITION' )"))),

    # Catalog views
    ("user_databases", S("SELECT name FROM sys.databases WHERE",
                         AnyOrder("AND", required=[S("database_id > 4"), S("state_desc = 'ONLINE'"),
                                                   S("name", A("<>", "!="), Cap("exclude", "value"))]),
                         O("ORDER BY name", O("ASC")))),
    ("count_database", S("SELECT COUNT ( * ) FROM sys.databases WHERE name =", Cap("name", "value"))),
    ("count_principals", S("SELECT COUNT ( * ) FROM", O(Cap("database", "name"), "."),
                           "sys.database_principals WHERE name =", Cap("name", "value"))),
    ("server_principal", S("SELECT type ,", isnull("IS_SRVROLEMEMBER ( 'sysadmin' , name )"),
                           "FROM sys.server_principals WHERE name =", Cap("name", "value"))),
    ("data_file_pages", S("SELECT SUM (", typed(S("size"), S("bigint")), ") FROM", O(Cap("database", "name"), "."),
                          "sys.database_files WHERE type = 0")),
    ("file_owners", S("SELECT COUNT ( * ) FROM sys.master_files WHERE physical_name =", Cap("path", "value"))),
    ("master_files", S("SELECT physical_name FROM sys.master_files WHERE database_id = DB_ID (",
                       Cap("database", "value"), ")")),
    ("database_files", S("SELECT name , type , physical_name FROM sys.master_files WHERE database_id = DB_ID (",
                         Cap("database", "value"), ")", O("ORDER BY file_id", O("ASC")))),
    ("sessions", S("SELECT session_id , host_name , program_name FROM sys.dm_exec_sessions WHERE",
                   AnyOrder("AND", required=[S("database_id = DB_ID (", Cap("database", "value"), ")"),
                                             S("session_id", A("<>", "!="), "@@SPID"),
                                             S("is_user_process = 1")]))),
    ("processes", S("SELECT spid , hostname , program_name FROM",
                    A(S(O("master ."), A("sys", "dbo"), ". sysprocesses"), "master . . sysprocesses", "sysprocesses"),
                    "WHERE", AnyOrder("AND", required=[S("dbid = DB_ID (", Cap("database", "value"), ")"),
                                                       S("spid", A("<>", "!="), "@@SPID")],
                                      optional=[S("spid > 50")]))),
    ("role_members", S("SELECT", column("_r", "name"), "FROM sys.database_role_members", O("AS"), Cap("_m", "name"),
                       O("INNER"), "JOIN sys.database_principals", O("AS"), Cap("_r", "name"),
                       "ON", A(S(column("_r", "principal_id"), "=", column("_m", "role_principal_id")),
                               S(column("_m", "role_principal_id"), "=", column("_r", "principal_id"))),
                       "WHERE", column("_m", "member_principal_id"), "=",
                       A("USER_ID ( )", "DATABASE_PRINCIPAL_ID ( )"))),
    ("partition_rows", S("SELECT SUM ( row_count ) FROM", O(Cap("database", "name"), "."),
                         "sys.dm_db_partition_stats WHERE",
                         AnyOrder("AND", required=[S("object_id = OBJECT_ID (", Cap("object", "value"), ")"),
                                                   S("index_id < 2")]))),
    ("index_usage", S("SELECT CONVERT ( varchar ( 23 ) , MAX ( last_user_update ) , 121 ) "
                      "FROM sys.dm_db_index_usage_stats WHERE",
                      AnyOrder("AND", required=[S("database_id = DB_ID (", Cap("database", "value"), ")"),
                                                S("object_id = OBJECT_ID (", Cap("object", "value"), ")")]))),
    ("history", S("SELECT", O(top("rows")),
                  column("_b", "database_name"), ",", column("_b", "type"), ",", column("_b", "is_copy_only"), ",",
                  "CONVERT ( varchar ( 16 ) ,", column("_b", "backup_finish_date"), ", 120 ) ,",
                  typed(S(column("_b", "backup_size"), "/ 1048576"), S("int")), ",",
                  column("_m", "physical_device_name"),
                  "FROM msdb.dbo.backupset", O("AS"), Cap("_b", "name"),
                  O("INNER"), "JOIN msdb.dbo.backupmediafamily", O("AS"), Cap("_m", "name"),
                  "ON", A(S(column("_m", "media_set_id"), "=", column("_b", "media_set_id")),
                          S(column("_b", "media_set_id"), "=", column("_m", "media_set_id"))),
                  "ORDER BY", column("_b", "backup_finish_date"), "DESC")),

    # Rows of a table: [db].dbo.[t], [db]..[t], dbo.[t], [t]
    ("count_rows", S("SELECT", A(Flag("big", S("COUNT_BIG")), "COUNT"), "( * ) FROM",
                     A(S(Cap("database", "name"), ".", O("dbo"), ".", Cap("table", "name")),
                       S("dbo .", Cap("table", "name")), Cap("table", "name")))),

    # Logins, users, roles
    ("login", S("IF SUSER_ID (", Cap("login", "string"), ") IS NULL",
                "CREATE LOGIN", Cap("new_login", "name"), "WITH PASSWORD =", Cap("password", "string"),
                O(",", AnyOrder(",", optional=[S("CHECK_POLICY = OFF"), S("CHECK_EXPIRATION = OFF"),
                                               S("DEFAULT_DATABASE =", Cap("default_database", "name"))])),
                "ELSE ALTER LOGIN", Cap("altered_login", "name"), "WITH PASSWORD =", Cap("new_password", "string"),
                O(",", AnyOrder(",", optional=[S("CHECK_POLICY = OFF"), S("CHECK_EXPIRATION = OFF")])))),
    ("create_user", S("IF USER_ID (", Cap("user", "string"), ") IS NULL CREATE USER", Cap("new_user", "name"),
                      O(A("FOR", "FROM"), "LOGIN", Cap("login", "name")))),
    ("alter_user", S("ALTER USER", Cap("user", "name"), "WITH LOGIN =", Cap("login", "name"))),
    ("add_member", S("ALTER ROLE", Cap("role", "name"), "ADD MEMBER", Cap("member", "name"))),
    ("role_member_proc", S(A("EXEC", "EXECUTE"), O(A("sys", "dbo", "master . dbo"), "."),
                           A(Flag("add", S("sp_addrolemember")), S("sp_droprolemember")),
                           O("@rolename ="), Cap("role", "value"), ",", O("@membername ="), Cap("member", "value"))),
    ("grant", S("GRANT", A(Set("permission", "VIEW DATABASE STATE", S("VIEW DATABASE STATE")),
                           Set("permission", "VIEW DEFINITION", S("VIEW DEFINITION"))),
                "TO", Cap("grantee", "name"))),
    ("drop_user", S("DROP USER", Cap("user", "name"))),
    ("drop_login", S("DROP LOGIN", Cap("login", "name"))),

    # Databases
    ("use", S("USE", Cap("database", "name"))),
    ("single_user", S("ALTER DATABASE", Cap("database", "name"), "SET SINGLE_USER",
                      O(Flag("rollback_immediate", S("WITH ROLLBACK IMMEDIATE"))))),
    ("multi_user", S("ALTER DATABASE", Cap("database", "name"), "SET MULTI_USER")),
    ("drop_database", S("DROP DATABASE", Cap("database", "name"))),
    ("checkdb", S("DBCC CHECKDB", O("(", A(Cap("database", "name"), Cap("database", "string")), ")"),
                  "WITH", AnyOrder(",", required=[S("NO_INFOMSGS")], optional=[S("ALL_ERRORMSGS")]))),

    # Backup and restore
    ("backup", S("BACKUP DATABASE", Cap("database", "name_or_param"), "TO DISK =", Cap("disk", "value"),
                 O("WITH", AnyOrder(",", optional=[Flag("copy_only", S("COPY_ONLY")), Flag("checksum", S("CHECKSUM")),
                                                   S("INIT"), S("FORMAT"), S("NAME =", Cap("name", "value"))])))),
    ("verifyonly", S("RESTORE VERIFYONLY", DISK,
                     O("WITH", AnyOrder(",", optional=[Flag("checksum", S("CHECKSUM")), FILE_ONE])))),
    ("filelist", S("RESTORE FILELISTONLY", DISK, O("WITH", FILE_ONE))),
    ("headeronly", S("RESTORE HEADERONLY", DISK, O("WITH", FILE_ONE))),
    ("restore", S("RESTORE DATABASE", Cap("database", "name_or_param"), DISK,
                  O("WITH", AnyOrder(",", optional=[S("RECOVERY"), Flag("checksum", S("CHECKSUM")), FILE_ONE,
                                                         Flag("replace", S("REPLACE"))],
                                     repeated=[Each("moves", S("MOVE", Cap("logical", "value"), "TO",
                                                               Cap("physical", "value")))])))),
]


# ---------------------------------------------------------------------------
# Batches

class Statement:
    __slots__ = ("handler", "values", "text", "line")

    def __init__(self, handler, values, text, line):
        self.handler, self.values, self.text, self.line = handler, values, text, line


def parse_batch(text):
    """The statements of a batch, in order (';' between them is optional).
    Raises SqlError (102, or 105/113 for an unclosed quote or comment) when
    any part of it fits no shape: SQL Server then runs none of it."""
    tokens = tokenize(text)
    cur = Cursor(tokens)  # the furthest token looked at, over the whole batch
    out, i = [], 0
    while i < len(tokens):
        if tokens[i].text == ";":
            i += 1
            continue
        best = None
        for handler, shape in SHAPES:
            for end, values in shape.match(cur, i, {}):
                if best is None or end > best[0]:
                    best = (end, handler, values)
        if best is None:
            bad = tokens[min(cur.furthest, len(tokens) - 1)]
            err = SqlError(msg(102, bad.near()))
            err.line = bad.line
            raise err
        end, handler, values = best
        values = {k: v for k, v in values.items() if not k.startswith("_")}
        out.append(Statement(handler, values, text[tokens[i].start:tokens[end - 1].end], tokens[i].line))
        i = end
    return out


def describe_shapes():
    """One line per shape, as the README lists them."""
    def tidy_part(text):
        text = re.sub(r" ?\. ?", ".", text)
        text = re.sub(r"\b(?!of\b)(\w+) \(", r"\1(", text)
        return re.sub(r"\( | (?=[,)])", lambda m: m.group(0).strip(), text)

    def tidy(text):  # leaves quoted strings as they are
        parts = re.split(r"('(?:[^']|'')*')", text)
        return "".join(p if i % 2 else tidy_part(p) for i, p in enumerate(parts))
    return ["%s: %s" % (handler, tidy(shape.describe())) for handler, shape in SHAPES]


if __name__ == "__main__":  # python3 -m tests.sqlserver.grammar
    print("\n".join(describe_shapes()))
