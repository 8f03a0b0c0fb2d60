"""The statements the test server understands: the program's texts word for
word, the patterns compiled from them, and the splitting of a batch."""

import re

# ---------------------------------------------------------------------------
# The statements the backup program sends, word for word.  %s and %[n]s stand
# for names the program inserts (between brackets or inside N'...'); @pN for
# statement parameters, which arrive either as a parameter reference (as
# FreeTDS writes it, e.g. @P1) or as a literal in its place.

PROGRAM_TEXTS = {
    "ping": "SELECT 1",
    "user_databases": "SELECT name FROM sys.databases WHERE database_id > 4 AND state_desc = 'ONLINE' "
                      "AND name <> @p1 ORDER BY name",
    "backup": "BACKUP DATABASE @p1 TO DISK = @p2 WITH COPY_ONLY, CHECKSUM, INIT, FORMAT, "
              "NAME = N'Arcadel (COPY_ONLY)'",
    "is_sysadmin": "SELECT ISNULL(IS_SRVROLEMEMBER('sysadmin'),0)",
    "service_account": "SELECT TOP 1 service_account FROM sys.dm_server_services "
                       "WHERE servicename LIKE 'SQL Server (%'",
    "login": "IF SUSER_ID(N'%[1]s') IS NULL CREATE LOGIN [%[1]s] WITH PASSWORD = N'%[2]s', CHECK_POLICY = OFF, "
             "DEFAULT_DATABASE = [master] ELSE ALTER LOGIN [%[1]s] WITH PASSWORD = N'%[2]s'",
    "user": "USE [%[2]s]; IF USER_ID(N'%[1]s') IS NULL CREATE USER [%[1]s] FOR LOGIN [%[1]s]; "
            "ALTER ROLE db_backupoperator ADD MEMBER [%[1]s]; ALTER ROLE db_denydatawriter ADD MEMBER [%[1]s];",
    "rights": "USE [%s]; SELECT ISNULL(HAS_PERMS_BY_NAME(DB_NAME(),'DATABASE','BACKUP DATABASE'),0), "
              "ISNULL(IS_ROLEMEMBER('db_datawriter'),0), ISNULL(IS_ROLEMEMBER('db_owner'),0)",
    "verifyonly": "RESTORE VERIFYONLY FROM DISK = @p1 WITH CHECKSUM",
    "count_database": "SELECT COUNT(*) FROM sys.databases WHERE name = @p1",
    "drop_database": "ALTER DATABASE [%[1]s] SET SINGLE_USER WITH ROLLBACK IMMEDIATE; DROP DATABASE [%[1]s];",
    "filelist": "RESTORE FILELISTONLY FROM DISK = @p1",
    "restore": "RESTORE DATABASE @p1 FROM DISK = @p2 WITH RECOVERY, CHECKSUM",
    "restore_move": ", MOVE @p%d TO @p%d",
    "count_rows": "SELECT COUNT_BIG(*) FROM [%s].dbo.[%s]",
    "count_rows_live": "SELECT COUNT_BIG(*) FROM [GELITE].dbo.[%s]",
    "edition": "SELECT CAST(SERVERPROPERTY('Edition') AS nvarchar(128))",
    "engine_edition": "SELECT CAST(SERVERPROPERTY('EngineEdition') AS int)",
    "history": "SELECT TOP 12 b.database_name, b.type, b.is_copy_only, CONVERT(varchar(16), b.backup_finish_date, 120), "
               "CAST(b.backup_size/1048576 AS int), m.physical_device_name\n\t\t\t"
               "FROM msdb.dbo.backupset b JOIN msdb.dbo.backupmediafamily m ON m.media_set_id = b.media_set_id "
               "ORDER BY b.backup_finish_date DESC",
    "count_gelite": "SELECT COUNT(*) FROM sys.databases WHERE name = 'GELITE'",
    "count_principals": "SELECT COUNT(*) FROM [%s].sys.database_principals WHERE name = @p1",
    "drop_user": "USE [%s]; DROP USER [%s];",
    "server_principal": "SELECT type, IS_SRVROLEMEMBER('sysadmin', name) FROM sys.server_principals WHERE name = @p1",
    "drop_login": "USE [master]; DROP LOGIN [%s];",
    "checkdb": "DBCC CHECKDB ([%s]) WITH NO_INFOMSGS",
    "headeronly": "RESTORE HEADERONLY FROM DISK = @p1",
    "master_files": "SELECT physical_name FROM sys.master_files WHERE database_id = DB_ID(@p1)",
    "index_usage": "SELECT CONVERT(varchar(23), MAX(last_user_update), 121) FROM sys.dm_db_index_usage_stats "
                   "WHERE database_id = DB_ID(@p1) AND object_id = OBJECT_ID(@p2)",
}

# One entry per single statement (the program's batches split at ';').  The
# texts are cut from PROGRAM_TEXTS above; placeholders are numbered within
# each statement.  (handler, template, repeated tail)
GRAMMAR = [
    ("select_one", "SELECT 1", None),
    ("user_databases", PROGRAM_TEXTS["user_databases"], None),
    ("backup", PROGRAM_TEXTS["backup"], None),
    ("is_sysadmin", PROGRAM_TEXTS["is_sysadmin"], None),
    ("service_account", PROGRAM_TEXTS["service_account"], None),
    ("login", PROGRAM_TEXTS["login"], None),
    ("use", "USE [%s]", None),
    ("create_user", "IF USER_ID(N'%[1]s') IS NULL CREATE USER [%[1]s] FOR LOGIN [%[1]s]", None),
    ("add_backupoperator", "ALTER ROLE db_backupoperator ADD MEMBER [%s]", None),
    ("add_denydatawriter", "ALTER ROLE db_denydatawriter ADD MEMBER [%s]", None),
    ("rights", "SELECT ISNULL(HAS_PERMS_BY_NAME(DB_NAME(),'DATABASE','BACKUP DATABASE'),0), "
               "ISNULL(IS_ROLEMEMBER('db_datawriter'),0), ISNULL(IS_ROLEMEMBER('db_owner'),0)", None),
    ("verifyonly", PROGRAM_TEXTS["verifyonly"], None),
    ("count_database", PROGRAM_TEXTS["count_database"], None),
    ("single_user", "ALTER DATABASE [%s] SET SINGLE_USER WITH ROLLBACK IMMEDIATE", None),
    ("drop_database", "DROP DATABASE [%s]", None),
    ("filelist", PROGRAM_TEXTS["filelist"], None),
    ("restore", PROGRAM_TEXTS["restore"], PROGRAM_TEXTS["restore_move"]),
    ("count_rows", PROGRAM_TEXTS["count_rows"], None),
    ("edition", PROGRAM_TEXTS["edition"], None),
    ("engine_edition", PROGRAM_TEXTS["engine_edition"], None),
    ("history", PROGRAM_TEXTS["history"], None),
    ("count_principals", PROGRAM_TEXTS["count_principals"], None),
    ("drop_user", "DROP USER [%s]", None),
    ("server_principal", PROGRAM_TEXTS["server_principal"], None),
    ("drop_login", "DROP LOGIN [%s]", None),
    ("checkdb", PROGRAM_TEXTS["checkdb"], None),
    ("headeronly", PROGRAM_TEXTS["headeronly"], None),
    ("master_files", PROGRAM_TEXTS["master_files"], None),
    ("index_usage", PROGRAM_TEXTS["index_usage"], None),
]

# What FreeTDS (or an ODBC driver manager) may send on its own: session SET
# options.  Answered like SQL Server: a plain DONE.
SET_OPTION = re.compile(
    r"^SET\s+(?:"
    r"(?:ANSI_NULLS|ANSI_PADDING|ANSI_WARNINGS|ANSI_NULL_DFLT_ON|ARITHABORT|CONCAT_NULL_YIELDS_NULL|"
    r"QUOTED_IDENTIFIER|IMPLICIT_TRANSACTIONS|CURSOR_CLOSE_ON_COMMIT|XACT_ABORT|NOCOUNT|"
    r"NUMERIC_ROUNDABORT|ANSI_DEFAULTS|FMTONLY|NO_BROWSETABLE)\s+(?:ON|OFF)|"
    r"TEXTSIZE\s+-?\d+|LOCK_TIMEOUT\s+-?\d+|DATEFORMAT\s+\w+|DATEFIRST\s+\d+|LANGUAGE\s+\w+|"
    r"TRANSACTION\s+ISOLATION\s+LEVEL\s+(?:READ\s+UNCOMMITTED|READ\s+COMMITTED|REPEATABLE\s+READ|"
    r"SNAPSHOT|SERIALIZABLE))\s*$", re.I)

VALUE_RE = r"(@[A-Za-z_][A-Za-z0-9_@#$]*|[Nn]?'(?:[^']|'')*'|-?\d+)"
IDENT_RE = r"((?:[^\]]|\]\])+)"
STRING_RE = r"((?:[^']|'')*)"
PLACEHOLDER = re.compile(r"@p(\d+|%d)|%(?:\[(\d+)\])?s")


def _literal_re(text, strict):
    if strict:
        return re.escape(text)
    return r"\s+".join(re.escape(w) for w in re.split(r"\s+", text)) if text.strip() else (
        r"\s+" if text else "")


class Template:
    """A statement text with placeholders, compiled to a regular expression."""

    def __init__(self, handler, text, repeat=None, strict=True):
        self.handler = handler
        self.text = text
        self.slots = []  # (kind, key)
        self.regex = re.compile(self._compile(text, self.slots, strict, capture=True)
                                + (self._repeat_re(repeat, strict) if repeat else "") + r"\Z",
                                0 if strict else re.I)
        self.clause = None
        if repeat:
            self.clause_slots = []
            self.clause = re.compile(self._compile(repeat, self.clause_slots, strict, capture=True),
                                     0 if strict else re.I)

    @staticmethod
    def _compile(text, slots, strict, capture):
        parts, pos, auto = [], 0, 0
        for m in PLACEHOLDER.finditer(text):
            parts.append(_literal_re(text[pos:m.start()], strict))
            if m.group(0).startswith("@"):
                slots.append(("value", "p" + m.group(1)))
                rx = VALUE_RE
            else:
                if m.group(2):
                    key = int(m.group(2))
                else:
                    auto += 1
                    key = auto
                before = text[:m.start()]
                if before.endswith("["):
                    slots.append(("ident", key))
                    rx = IDENT_RE
                elif before.endswith("'"):
                    slots.append(("string", key))
                    rx = STRING_RE
                else:
                    raise ValueError("placeholder outside brackets or quotes: %r" % text)
            parts.append(rx if capture else "(?:" + rx[1:])
            pos = m.end()
        parts.append(_literal_re(text[pos:], strict))
        return "".join(parts)

    def _repeat_re(self, repeat, strict):
        return "((?:" + self._compile(repeat, [], strict, capture=False) + ")*)"

    def match(self, stmt):
        """Slots of stmt as {key: raw text} (values still unresolved), or None."""
        m = self.regex.match(stmt)
        if not m:
            return None
        out = {}
        for (kind, key), raw in zip(self.slots, m.groups()):
            if kind == "ident":
                val = ("ident", raw.replace("]]", "]"))
            elif kind == "string":
                val = ("ident", raw.replace("''", "'"))
            else:
                val = ("value", raw)
            if key in out and kind != "value":
                if out[key][1] != val[1]:
                    return None  # one name used twice must be the same name
                continue
            out[key] = val
        if self.clause is not None:
            tail = m.groups()[len(self.slots)]
            out["repeat"] = [tuple(("value", g) for g in c.groups()) for c in self.clause.finditer(tail)]
        return out


def split_batch(text):
    """Statements of a batch, split at ';' outside quotes and brackets, with
    the line (1-based) on which each starts."""
    out, start, i, n = [], 0, 0, len(text)
    while i < n:
        c = text[i]
        if c in "'\"[":
            close = "]" if c == "[" else c
            i += 1
            while i < n:
                if text[i] == close:
                    if i + 1 < n and text[i + 1] == close:
                        i += 2
                        continue
                    break
                i += 1
        elif c == ";":
            out.append((text[start:i], start))
            start = i + 1
        i += 1
    out.append((text[start:], start))
    result = []
    for piece, off in out:
        lead = len(piece) - len(piece.lstrip())
        stmt = piece.strip()
        if stmt:
            result.append((stmt, text.count("\n", 0, off + lead) + 1))
    return result


def first_token(stmt):
    m = re.match(r"\s*([A-Za-z_@#][\w@#$]*|\S)", stmt)
    return m.group(1) if m else ""
