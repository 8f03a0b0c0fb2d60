#!/usr/bin/env python3
"""A small stand-in for Microsoft SQL Server, for tests.

It speaks TDS 7.4 over TCP (as the FreeTDS ODBC driver uses it) and, on
request, the SQL Server Browser protocol over UDP.  It understands exactly the
statements that the backup program sends (and the few that FreeTDS sends on its
own); anything else is refused with error 102, as a real server refuses text it
cannot parse.  What it knows (logins, databases, rights, backup history,
failures to inject) comes from a JSON scenario; see README.md.

Usage: server.py --scenario FILE [--port N] [--browser-port N] [--keep-state]
Prints "listening on PORT" once ready and serves until SIGTERM/SIGINT.
"""

import argparse
import datetime
import hashlib
import json
import os
import re
import select
import signal
import socket
import struct
import sys
import threading
import time
import traceback
import uuid
import zlib

VERSION_TEXT = "16.0.1000.6"
VERSION_BYTES = bytes([16, 0, 0x03, 0xE8])  # 16.0.1000
TDS74 = 0x74000004
PROGRAM_NAME = "Microsoft SQL Server"
# SQL_Latin1_General_CP1_CI_AS
COLLATION = bytes([0x09, 0x04, 0xD0, 0x00, 0x34])
VARCHAR_CODEC = "cp1252"
CHUNK = 1 << 20

# ---------------------------------------------------------------------------
# Server messages: number -> (class, state, text)

MESSAGES = {
    102: (15, 1, "Incorrect syntax near '%s'."),
    137: (15, 2, 'Must declare the scalar variable "%s".'),
    208: (16, 1, "Invalid object name '%s'."),
    229: (14, 5, "The SELECT permission was denied on the object '%s', database '%s', schema '%s'."),
    262: (14, 1, "%s permission denied in database '%s'."),
    297: (16, 1, "The user does not have permission to perform this action."),
    300: (14, 1, "VIEW SERVER STATE permission was denied on object 'server', database 'master'."),
    911: (16, 1, "Database '%s' does not exist. Make sure that the name is entered correctly."),
    916: (14, 1, 'The server principal "%s" is not able to access the database "%s" under the current security context.'),
    927: (14, 2, "Database '%s' cannot be opened. It is in the middle of a restore."),
    942: (14, 4, "Database '%s' cannot be opened because it is offline."),
    1834: (16, 1, "The file '%s' cannot be overwritten.  It is being used by database '%s'."),
    3013: (16, 1, "%s is terminating abnormally."),
    3014: (0, 1, "%s successfully processed %d pages in %.3f seconds (%.3f MB/sec)."),
    3110: (14, 1, "User does not have permission to RESTORE database '%s'."),
    3119: (16, 1, "Problems were identified while planning for the RESTORE statement. Previous messages provide details."),
    3147: (16, 3, "Backup and restore operations are not allowed on database tempdb."),
    3154: (16, 4, "The backup set holds a backup of a database other than the existing '%s' database."),
    3156: (16, 3, "File '%s' cannot be restored to '%s'. Use WITH MOVE to identify a valid location for the file."),
    3159: (16, 1, "The tail of the log for the database \"%s\" has not been backed up. Use BACKUP LOG WITH NORECOVERY "
                  "to backup the log if it contains work you do not want to lose. Use the WITH REPLACE or WITH STOPAT "
                  "clause of the RESTORE statement to just overwrite the contents of the log."),
    3201: (16, 1, "Cannot open backup device '%s'. Operating system error %s."),
    3202: (16, 1, 'Write on "%s" failed: %s.'),
    3234: (16, 2, "Logical file '%s' is not part of database '%s'. Use RESTORE FILELISTONLY to list the logical file names."),
    3241: (16, 0, "The media family on device '%s' is incorrectly formed. SQL Server cannot process this media family."),
    3262: (0, 1, "The backup set on file 1 is valid."),
    3701: (11, 1, "Cannot drop the database '%s', because it does not exist or you do not have permission."),
    3702: (16, 4, 'Cannot drop database "%s" because it is currently in use.'),
    3708: (16, 1, "Cannot drop the database '%s' because it is a system database."),
    4035: (0, 1, "Processed %d pages for database '%s', file '%s' on file 1."),
    8179: (16, 4, "Could not find prepared statement with handle %s."),
    4060: (11, 1, 'Cannot open database "%s" requested by the login. The login failed.'),
    2812: (16, 62, "Could not find stored procedure '%s'."),
    2520: (16, 11, "Could not find database '%s'. The database either does not exist, or was dropped before a "
                   "statement tried to use it. Verify if the database exists by querying the sys.databases catalog "
                   "view."),
    8939: (16, 98, "Table error: Object ID %d, index ID 1, partition ID %d, alloc unit ID %d (type In-row data), "
                   "page (1:%d). Test (IS_OFF (BUF_IOERR, pBUF->bstat)) failed. Values are 2057 and -4."),
    8989: (16, 1, "CHECKDB found 0 allocation errors and %d consistency errors in database '%s'."),
    5011: (14, 5, "User does not have permission to alter database '%s', the database does not exist, or the "
                  "database is not in a state that allows access checks."),
    5052: (16, 1, "ALTER DATABASE is not permitted while a database is in the Restoring state."),
    5069: (16, 1, "ALTER DATABASE statement failed."),
    5133: (16, 1, 'Directory lookup for the file "%s" failed with the operating system error %s.'),
    5701: (0, 2, "Changed database context to '%s'."),
    5703: (0, 1, "Changed language setting to %s."),
    15007: (16, 1, "'%s' is not a valid login or you do not have permission."),
    15023: (16, 1, "User, group, or role '%s' already exists in the current database."),
    15025: (16, 2, "The server principal '%s' already exists."),
    15063: (16, 1, "The login already has an account under a different user name."),
    15080: (16, 1, "Cannot use parameter PASSWORD for a Windows login."),
    15151: (16, 1, "Cannot %s the %s '%s', because it does not exist or you do not have permission."),
    15247: (16, 1, "User does not have permission to perform this action."),
    15434: (16, 1, "Could not drop login '%s' as the user is currently logged in."),
    18452: (14, 1, "Login failed. The login is from an untrusted domain and cannot be used with Integrated "
                   "authentication."),
    18456: (14, 1, "Login failed for user '%s'."),
    18470: (14, 1, "Login failed for user '%s'. Reason: The account is disabled."),
}

OS_ERRORS = {
    2: "2(The system cannot find the file specified.)",
    3: "3(The system cannot find the path specified.)",
    5: "5(Access is denied.)",
    32: "32(The process cannot access the file because it is being used by another process.)",
    112: "112(There is not enough space on the disk.)",
}


def msg(number, *args, state=None):
    """One server message as (number, state, class, text)."""
    cls, st, text = MESSAGES[number]
    return (number, st if state is None else state, cls, text % args if args else text)


class SqlError(Exception):
    """Errors raised by one statement.  abort=False lets the batch go on, as SQL
    Server does after a statement-level failure that must not hide later work."""

    def __init__(self, *errors, abort=True):
        super().__init__(errors[0][3] if errors else "error")
        self.errors = list(errors)
        self.abort = abort


class Cancelled(Exception):
    """The client sent an attention while a statement ran."""


class Dropped(Exception):
    """The connection is to be (or was) closed."""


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
    ("history", PROGRAM_TEXTS["history"], None),
    ("count_principals", PROGRAM_TEXTS["count_principals"], None),
    ("drop_user", "DROP USER [%s]", None),
    ("server_principal", PROGRAM_TEXTS["server_principal"], None),
    ("drop_login", "DROP LOGIN [%s]", None),
    ("checkdb", PROGRAM_TEXTS["checkdb"], None),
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


# ---------------------------------------------------------------------------
# TDS encoding

def u8(v):
    return struct.pack("<B", v)


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def ucs2(s):
    return s.encode("utf-16-le")


def b_varchar(s):
    e = ucs2(s)
    return u8(len(e) // 2) + e


def us_varchar(s):
    e = ucs2(s)
    return u16(len(e) // 2) + e


class SqlType:
    nullable = True

    def __init__(self, kind, size=0, prec=0, scale=0):
        self.kind, self.size, self.prec, self.scale = kind, size, prec, scale

    def typeinfo(self):
        k = self.kind
        if k == "int4":
            return u8(0x38)
        if k == "int":
            return u8(0x26) + u8(self.size)
        if k == "bit":
            return u8(0x68) + u8(1)
        if k == "nvarchar":
            return u8(0xE7) + u16(self.size * 2) + COLLATION
        if k == "varchar":
            return u8(0xA7) + u16(self.size) + COLLATION
        if k == "char":
            return u8(0xAF) + u16(self.size) + COLLATION
        if k == "numeric":
            return u8(0x6C) + u8(self.size) + u8(self.prec) + u8(self.scale)
        if k == "guid":
            return u8(0x24) + u8(16)
        if k == "varbinary":
            return u8(0xA5) + u16(self.size)
        raise ValueError(k)

    def flags(self):
        return 0x0000 if self.kind == "int4" else 0x0001

    def encode(self, v):
        k = self.kind
        if k == "int4":
            return struct.pack("<i", v)
        if k == "int":
            if v is None:
                return u8(0)
            return u8(self.size) + struct.pack("<i" if self.size == 4 else "<q", v)
        if k == "bit":
            return u8(0) if v is None else u8(1) + u8(1 if v else 0)
        if k in ("nvarchar", "varchar", "char"):
            if v is None:
                return u16(0xFFFF)
            if k == "nvarchar":
                e = ucs2(v)
            else:
                e = v.encode(VARCHAR_CODEC, "replace")
                if k == "char":
                    e = e[:self.size].ljust(self.size, b" ")
            return u16(len(e)) + e
        if k == "numeric":
            if v is None:
                return u8(0)
            mag = abs(int(v) * 10 ** self.scale)
            return u8(self.size) + u8(0 if v < 0 else 1) + mag.to_bytes(self.size - 1, "little")
        if k == "guid":
            return u8(0) if v is None else u8(16) + uuid.UUID(v).bytes_le
        if k == "varbinary":
            return u16(0xFFFF) if v is None else u16(len(v)) + v
        raise ValueError(k)


INT = SqlType("int", 4)
BIGINT = SqlType("int", 8)
INT4 = SqlType("int4")
BIT = SqlType("bit")


def NVARCHAR(n):
    return SqlType("nvarchar", n)


def VARCHAR(n):
    return SqlType("varchar", n)


def CHAR(n):
    return SqlType("char", n)


def NUMERIC(prec, scale=0):
    size = 5 if prec <= 9 else 9 if prec <= 19 else 13 if prec <= 28 else 17
    return SqlType("numeric", size, prec, scale)


GUID = SqlType("guid")


def VARBINARY(n):
    return SqlType("varbinary", n)


class ResultSet:
    def __init__(self, columns, rows):
        self.columns = columns  # [(name, SqlType)]
        self.rows = rows


DONE_FINAL, DONE_MORE, DONE_ERROR, DONE_INXACT, DONE_COUNT, DONE_ATTN = 0, 1, 2, 4, 0x10, 0x20
CMD_SELECT = 0xC1


class Tokens:
    """A response token stream being built."""

    def __init__(self, server_name):
        self.buf = bytearray()
        self.server_name = server_name

    def message(self, token, number, state, cls, text, line=1, proc=""):
        body = (struct.pack("<iBB", number, state, cls) + us_varchar(text) + b_varchar(self.server_name)
                + b_varchar(proc) + struct.pack("<i", line))
        self.buf += u8(token) + u16(len(body)) + body

    def error(self, e, line=1, proc=""):
        self.message(0xAA, e[0], e[1], e[2], e[3], line, proc)

    def info(self, e, line=1, proc=""):
        self.message(0xAB, e[0], e[1], e[2], e[3], line, proc)

    def envchange(self, typ, new, old):
        if typ == 7:
            body = u8(typ) + u8(len(new)) + new + u8(len(old)) + old
        else:
            body = u8(typ) + b_varchar(new) + b_varchar(old)
        self.buf += u8(0xE3) + u16(len(body)) + body

    def loginack(self):
        body = u8(1) + struct.pack(">I", TDS74) + b_varchar(PROGRAM_NAME) + VERSION_BYTES
        self.buf += u8(0xAD) + u16(len(body)) + body

    def done(self, status=0, curcmd=0, rowcount=0, token=0xFD):
        self.buf += u8(token) + struct.pack("<HHQ", status, curcmd, rowcount)

    def returnstatus(self, v):
        self.buf += u8(0x79) + struct.pack("<i", v)

    def returnvalue(self, ordinal, name, typ, value):
        self.buf += (u8(0xAC) + u16(ordinal) + b_varchar(name) + u8(1) + u32(0) + u16(typ.flags())
                     + typ.typeinfo() + typ.encode(value))

    def resultset(self, rs):
        cols = rs.columns
        self.buf += u8(0x81) + u16(len(cols))
        for name, typ in cols:
            self.buf += u32(0) + u16(typ.flags()) + typ.typeinfo() + b_varchar(name)
        for row in rs.rows:
            if any(v is None for v in row):
                bitmap = bytearray((len(cols) + 7) // 8)
                data = b""
                for i, ((_, typ), v) in enumerate(zip(cols, row)):
                    if v is None:
                        bitmap[i // 8] |= 1 << (i % 8)
                    else:
                        data += typ.encode(v)
                self.buf += u8(0xD2) + bytes(bitmap) + data
            else:
                self.buf += u8(0xD1) + b"".join(typ.encode(v) for (_, typ), v in zip(cols, row))


# ---------------------------------------------------------------------------
# TDS decoding

class Reader:
    def __init__(self, data, pos=0):
        self.data, self.pos = data, pos

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("truncated message")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def b_varchar(self):
        return self.take(self.u8() * 2).decode("utf-16-le")

    def left(self):
        return len(self.data) - self.pos


FIXED_TYPES = {0x1F: 0, 0x30: 1, 0x32: 1, 0x34: 2, 0x38: 4, 0x7F: 8, 0x3B: 4, 0x3E: 8, 0x3D: 8, 0x3A: 4,
               0x3C: 8, 0x7A: 4}


def _plp(r):
    total = r.u64()
    if total == 0xFFFFFFFFFFFFFFFF:
        return None
    out = bytearray()
    while True:
        n = r.u32()
        if n == 0:
            return bytes(out)
        out += r.take(n)


def _decode_int(b, signed=True):
    return int.from_bytes(b, "little", signed=signed)


def read_param_value(r):
    """TYPE_INFO and value of one RPC parameter, as a Python value and a type
    name."""
    t = r.u8()
    if t in FIXED_TYPES:
        n = FIXED_TYPES[t]
        raw = r.take(n)
        return _fixed_value(t, raw), _type_name(t, n)
    if t in (0x26, 0x68, 0x6D, 0x6E, 0x6F, 0x24):  # INTN BITN FLTN MONEYN DATETIMN GUID
        r.u8()
        n = r.u8()
        if n == 0:
            return None, _type_name(t, n)
        raw = r.take(n)
        if t == 0x26:
            return _decode_int(raw, signed=(n != 1)), "int"
        if t == 0x68:
            return int(raw[0] != 0), "bit"
        if t == 0x6D:
            return struct.unpack("<f" if n == 4 else "<d", raw)[0], "float"
        if t == 0x24:
            return str(uuid.UUID(bytes_le=raw)), "uniqueidentifier"
        return raw, "binary"
    if t in (0x6A, 0x6C, 0x37, 0x3F):  # DECIMALN NUMERICN
        r.u8()
        r.u8()
        scale = r.u8()
        n = r.u8()
        if n == 0:
            return None, "numeric"
        raw = r.take(n)
        v = _decode_int(raw[1:], signed=False)
        if raw[0] == 0:
            v = -v
        return (v if scale == 0 else v / 10 ** scale), "numeric"
    if t == 0x28:  # DATEN
        n = r.u8()
        return (r.take(n) if n else None), "date"
    if t in (0x29, 0x2A, 0x2B):
        r.u8()
        n = r.u8()
        return (r.take(n) if n else None), "time"
    if t in (0xA7, 0xAF, 0xE7, 0xEF, 0xA5, 0xAD):
        maxlen = r.u16()
        if t in (0xA7, 0xAF, 0xE7, 0xEF):
            r.take(5)
        if maxlen == 0xFFFF:
            raw = _plp(r)
        else:
            n = r.u16()
            raw = None if n == 0xFFFF else r.take(n)
        if raw is None:
            return None, "text"
        if t in (0xE7, 0xEF):
            return raw.decode("utf-16-le"), "nvarchar"
        if t in (0xA7, 0xAF):
            return raw.decode(VARCHAR_CODEC, "replace"), "varchar"
        return raw, "varbinary"
    if t in (0x23, 0x63, 0x22):  # TEXT NTEXT IMAGE
        r.u32()
        if t != 0x22:
            r.take(5)
        n = r.u32()
        if n == 0xFFFFFFFF:
            return None, "text"
        raw = r.take(n)
        if t == 0x63:
            return raw.decode("utf-16-le"), "nvarchar"
        if t == 0x23:
            return raw.decode(VARCHAR_CODEC, "replace"), "varchar"
        return raw, "varbinary"
    raise ValueError("unsupported parameter type 0x%02x" % t)


def _fixed_value(t, raw):
    if t in (0x30,):
        return raw[0]
    if t == 0x32:
        return int(raw[0] != 0)
    if t in (0x34, 0x38, 0x7F):
        return _decode_int(raw)
    if t == 0x3B:
        return struct.unpack("<f", raw)[0]
    if t == 0x3E:
        return struct.unpack("<d", raw)[0]
    if t == 0x1F:
        return None
    return raw


def _type_name(t, n):
    return {0x30: "tinyint", 0x32: "bit", 0x34: "smallint", 0x38: "int", 0x7F: "bigint", 0x26: "int"}.get(t, "other")


def parse_rpc(data):
    """RPC request: list of (procname or procid, [(name, value, output)])."""
    r = Reader(data)
    total = r.u32()
    r.pos = total  # ALL_HEADERS
    calls = []
    while r.left() > 0:
        n = r.u16()
        if n == 0xFFFF:
            proc = r.u16()
        else:
            proc = r.take(n * 2).decode("utf-16-le")
        r.u16()  # option flags
        params = []
        while r.left() > 0 and r.data[r.pos] not in (0x80, 0xFF):
            name = r.b_varchar()
            status = r.u8()
            value, tname = read_param_value(r)
            params.append((name, value, bool(status & 1), tname))
        calls.append((proc, params))
        if r.left() > 0:
            r.u8()  # batch separator
    return calls


def parse_login7(data):
    fields = {}
    (length, version, packet_size, _prog, _pid, _conn, flags1, flags2, typeflags, flags3, _tz,
     _lcid) = struct.unpack("<IIIIIIBBBBiI", data[:36])
    fields["tds_version"] = version
    fields["packet_size"] = packet_size
    names = ["host", "user", "password", "app", "server", "extension", "library", "language", "database"]
    pos = 36
    for name in names:
        off, cnt = struct.unpack("<HH", data[pos:pos + 4])
        pos += 4
        if name == "extension":
            fields[name] = (off, cnt)
            continue
        raw = data[off:off + cnt * 2]
        if name == "password":
            raw = bytes((((b ^ 0xA5) << 4) & 0xF0) | (((b ^ 0xA5) >> 4) & 0x0F) for b in raw)
        fields[name] = raw.decode("utf-16-le", "replace")
    fields["has_extension"] = bool(flags3 & 0x10)
    fields["integrated"] = bool(flags2 & 0x80)
    return fields


def parse_prelogin(data):
    opts, pos = {}, 0
    while pos < len(data) and data[pos] != 0xFF:
        typ, off, ln = data[pos], *struct.unpack(">HH", data[pos + 1:pos + 5])
        opts[typ] = data[off:off + ln]
        pos += 5
    return opts


def build_prelogin():
    options = [(0, VERSION_BYTES + b"\x00\x00"), (1, b"\x02"), (2, b"\x00"), (3, b""), (4, b"\x00")]
    head_len = 5 * len(options) + 1
    head, body = b"", b""
    for typ, val in options:
        head += u8(typ) + struct.pack(">HH", head_len + len(body), len(val))
        body += val
    return head + b"\xff" + body


# ---------------------------------------------------------------------------
# Server state, loaded from the scenario

SYSTEM_DATABASES = [("master", 1), ("tempdb", 2), ("model", 3), ("msdb", 4)]
GUEST_DATABASES = {"master", "tempdb", "msdb"}
FIXED_DB_PRINCIPALS = ["public", "dbo", "guest", "INFORMATION_SCHEMA", "sys", "db_owner", "db_accessadmin",
                       "db_securityadmin", "db_ddladmin", "db_backupoperator", "db_datareader", "db_datawriter",
                       "db_denydatareader", "db_denydatawriter"]
FIXED_SERVER_ROLES = ["sysadmin", "securityadmin", "serveradmin", "setupadmin", "processadmin", "diskadmin",
                      "dbcreator", "bulkadmin", "public"]


class ScenarioError(Exception):
    pass


def _bool(v):
    return bool(v) and v not in ("0", "false", "no")


class Login:
    def __init__(self, d):
        self.name = d["name"]
        self.type = str(d.get("type", "S")).upper()
        if self.type not in ("S", "U", "G"):
            raise ScenarioError("login %s: type must be S, U or G" % self.name)
        self.password = d.get("password", "")
        self.disabled = _bool(d.get("disabled", False))
        self.sysadmin = _bool(d.get("sysadmin", False))
        self.default_database = d.get("default_database", "master")
        self.members = [m.lower() for m in d.get("members", [])]

    def to_json(self):
        out = {"name": self.name, "type": self.type, "disabled": self.disabled, "sysadmin": self.sysadmin,
               "default_database": self.default_database}
        if self.type == "S":
            out["password"] = self.password
        if self.members:
            out["members"] = self.members
        return out


class User:
    def __init__(self, d):
        self.name = d["name"]
        self.login = d.get("login", d["name"])
        self.roles = {r.lower() for r in d.get("roles", [])}
        self.permissions = []
        for p in d.get("permissions", []):
            state = str(p.get("state", "GRANT")).upper()
            if state not in ("GRANT", "DENY"):
                raise ScenarioError("user %s: permission state must be GRANT or DENY" % self.name)
            self.permissions.append({"state": state, "permission": str(p["permission"]).upper(),
                                     "object": p.get("object")})

    def to_json(self):
        return {"name": self.name, "login": self.login, "roles": sorted(self.roles), "permissions": self.permissions}


class Database:
    def __init__(self, d, server, default_id):
        self.name = d["name"]
        self.id = int(d.get("database_id", default_id))
        self.state = str(d.get("state", "ONLINE")).upper()
        if self.state not in ("ONLINE", "OFFLINE", "RESTORING"):
            raise ScenarioError("database %s: state must be ONLINE, OFFLINE or RESTORING" % self.name)
        self.tables = dict(d.get("tables", {}))
        files = d.get("files")
        if files is None:
            data_dir = "C:\\Program Files\\Microsoft SQL Server\\MSSQL16.%s\\MSSQL\\DATA\\" % server.instance
            files = [{"logical": self.name, "physical": data_dir + self.name + ".mdf", "type": "D",
                      "size": 8 << 20},
                     {"logical": self.name + "_log", "physical": data_dir + self.name + "_log.ldf", "type": "L",
                      "size": 8 << 20}]
        self.files = []
        for f in files:
            typ = str(f.get("type", "D")).upper()
            if typ not in ("D", "L"):
                raise ScenarioError("database %s: file type must be D or L" % self.name)
            self.files.append({"logical": f["logical"], "physical": f.get("physical", f["logical"]), "type": typ,
                               "size": int(f.get("size", 8 << 20))})
        self.users = {}
        for u in d.get("users", []):
            user = User(u)
            self.users[user.name.lower()] = user
        self.backup_template = d.get("backup_template")
        self.filler_bytes = int(d.get("backup_filler_bytes", 64 << 10))
        self.created_files = list(d.get("created_files", []))
        # What a BACKUP records when the database has changed since (row
        # counts), a backup written through a faulty disk (its checksum does
        # not match), and damage that DBCC CHECKDB finds (travels in backups).
        self.backup_tables = d.get("backup_tables")
        self.damaged_backup = _bool(d.get("damaged_backup", False))
        self.consistency_errors = int(d.get("consistency_errors", 0))

    def to_json(self):
        out = {"name": self.name, "database_id": self.id, "state": self.state, "tables": self.tables,
               "files": self.files, "users": [u.to_json() for u in self.users.values()],
               "backup_filler_bytes": self.filler_bytes}
        if self.backup_template:
            out["backup_template"] = self.backup_template
        if self.created_files:
            out["created_files"] = self.created_files
        if self.backup_tables is not None:
            out["backup_tables"] = self.backup_tables
        if self.damaged_backup:
            out["damaged_backup"] = True
        if self.consistency_errors:
            out["consistency_errors"] = self.consistency_errors
        return out


class Rule:
    def __init__(self, d, index):
        self.index = index
        try:
            self.statement = re.compile(d.get("statement", ""), re.S)
        except re.error as e:
            raise ScenarioError("failure rule %d: bad regex: %s" % (index, e))
        self.database = d.get("database")
        self.login = d.get("login")
        self.action = d.get("action", "error")
        if self.action not in ("error", "delay", "drop"):
            raise ScenarioError("failure rule %d: action must be error, delay or drop" % index)
        self.seconds = float(d.get("seconds", 0))
        errors = d.get("errors")
        if errors is None and self.action == "error":
            errors = [d]
        self.errors = []
        for e in errors or []:
            self.errors.append((int(e.get("number", 50000)), int(e.get("state", 1)), int(e.get("class", 16)),
                                str(e.get("message", "Injected failure."))))
        self.times = d.get("times")
        self.fired = 0

    def applies(self, stmt, database, login):
        if self.times is not None and self.fired >= int(self.times):
            return False
        if self.database is not None and (database or "").lower() != self.database.lower():
            return False
        if self.login is not None and (login or "").lower() != self.login.lower():
            return False
        return self.statement.search(stmt) is not None


class ServerState:
    def __init__(self, scenario, scenario_dir, keep_state=False, state_dir=None):
        self.lock = threading.RLock()
        sc = scenario
        self.host = sc.get("host", socket.gethostname().split(".")[0].upper())
        self.instance = sc.get("instance", "")
        self.server_name = self.host + ("\\" + self.instance if self.instance else "")
        self.edition = sc.get("edition", "Express Edition (64-bit)")
        self.service_account = sc.get("service_account", "NT Service\\MSSQL$" + (self.instance or "MSSQLSERVER"))
        self.strict = _bool(sc.get("strict_text", True))
        if state_dir is None:
            state_dir = os.path.join(scenario_dir, sc.get("state_dir", "."))
        self.state_dir = os.path.abspath(state_dir)
        os.makedirs(self.state_dir, exist_ok=True)
        self.drives = {k.upper().rstrip(":"): v for k, v in sc.get("drives", {"Z": "/"}).items()}
        self.backup_template = sc.get("backup_template")
        self.unwritable = [p for p in sc.get("unwritable_folders", [])]
        self.grammar = [Template(h, t, rep, self.strict) for h, t, rep in GRAMMAR]
        self.sessions = set()
        self.next_spid = 51
        self.rules = [Rule(r, i) for i, r in enumerate(sc.get("failures", []))]
        state_file = os.path.join(self.state_dir, "server-state.json")
        if keep_state and os.path.exists(state_file):
            with open(state_file, encoding="utf-8") as f:
                saved = json.load(f)
            self._load_objects(saved)
            for rule, fired in zip(self.rules, saved.get("rules_fired", [])):
                rule.fired = fired
        else:
            self._load_objects(sc)
        self.statement_log = os.path.join(self.state_dir, "statements.jsonl")
        self.save()

    def _load_objects(self, sc):
        self.logins = {}
        for d in sc.get("logins", []):
            login = Login(d)
            self.logins[login.name.lower()] = login
        self.databases = {}
        given = {d["name"].lower(): d for d in sc.get("databases", [])}
        for name, dbid in SYSTEM_DATABASES:
            d = dict(given.pop(name, {}))
            d.update({"name": name, "database_id": dbid})
            d.setdefault("files", [])
            self.databases[name] = Database(d, self, dbid)
        next_id = 5
        for d in sc.get("databases", []):
            if d["name"].lower() not in given:
                continue
            db = Database(d, self, next_id)
            if any(o.id == db.id for o in self.databases.values()):
                raise ScenarioError("database %s: database_id %d is taken" % (db.name, db.id))
            next_id = max(next_id, db.id + 1)
            self.databases[db.name.lower()] = db
        self.history = []
        for h in sc.get("backup_history", []):
            # A key given as null is a NULL column, as msdb may hold.
            copy_only, size = h.get("is_copy_only", False), h.get("backup_size", 0)
            self.history.append({"database_name": h.get("database_name"), "type": h.get("type", "D"),
                                 "is_copy_only": None if copy_only is None else _bool(copy_only),
                                 "backup_finish_date": h.get("backup_finish_date"),
                                 "backup_size": None if size is None else int(size),
                                 "physical_device_name": h.get("physical_device_name", "")})

    def save(self):
        with self.lock:
            data = {"host": self.host, "instance": self.instance,
                    "logins": [l.to_json() for l in self.logins.values()],
                    "databases": [d.to_json() for d in sorted(self.databases.values(), key=lambda d: d.id)],
                    "backup_history": self.history,
                    "rules_fired": [r.fired for r in self.rules]}
            path = os.path.join(self.state_dir, "server-state.json")
            tmp = path + ".tmp"
            with open(tmp, "w", encoding="utf-8") as f:
                json.dump(data, f, indent=1, ensure_ascii=False)
            os.replace(tmp, path)

    def log(self, record):
        record["time"] = datetime.datetime.now().isoformat(timespec="milliseconds")
        line = json.dumps(record, ensure_ascii=False, default=str)
        with self.lock:
            with open(self.statement_log, "a", encoding="utf-8") as f:
                f.write(line + "\n")

    def parse(self, stmt):
        for t in self.grammar:
            slots = t.match(stmt)
            if slots is not None:
                return t.handler, slots
        if SET_OPTION.match(stmt):
            return "set_option", {}
        return None

    # -- paths -------------------------------------------------------------

    def host_path(self, path):
        """Where a path named in a statement lies on this machine, or None
        when it cannot lie anywhere (unknown drive, network path)."""
        if re.match(r"^[A-Za-z]:[\\/]", path):
            root = self.drives.get(path[0].upper())
            if root is None:
                return None
            rest = path[3:].replace("\\", "/")
            root = root if os.path.isabs(root) else os.path.join(self.state_dir, root)
            return os.path.normpath(os.path.join(root, rest))
        if path.startswith("\\\\") or re.match(r"^[A-Za-z]:", path) or path == "":
            return None
        return os.path.normpath(path if os.path.isabs(path) else os.path.join(self.state_dir, path))

    def resolve_file(self, path):
        if not path:
            return None
        if path.startswith("\\\\") or re.match(r"^[A-Za-z]:", path):
            return self.host_path(path)
        return os.path.normpath(path if os.path.isabs(path) else os.path.join(self.state_dir, path))

    def unwritable_folder(self, host_dir):
        real = os.path.realpath(host_dir)
        for p in self.unwritable:
            hp = self.resolve_file(p)
            if hp is None:
                continue
            hp = os.path.realpath(hp)
            if real == hp or real.startswith(hp.rstrip("/") + "/"):
                return True
        return False

    def login_in_use(self, name):
        return any(s.login is not None and s.login.name.lower() == name.lower() and s.alive()
                   for s in list(self.sessions))


# ---------------------------------------------------------------------------
# Backup files.  Layout: MAGIC, u32 header length, header (JSON, UTF-8),
# u32 CRC-32 of the header, u64 content length, content, SHA-256 of header and
# content, END.  The content is the template file or a deterministic filler.

BAK_MAGIC = b"TSQLBAK1"
BAK_END = b"TSQLEND1"


class BadMedia(Exception):
    pass


def filler_chunks(seed, total):
    block = b"".join(hashlib.sha256(("%s:%d" % (seed, i)).encode()).digest() for i in range(2048))  # 64 KiB
    done = 0
    while done < total:
        n = min(len(block), total - done)
        yield block[:n]
        done += n


def read_bak_header(host_path):
    """Header of a backup file and the offset and length of its content.
    Raises OSError when it cannot be opened, BadMedia when it is not whole."""
    size = os.path.getsize(host_path)
    with open(host_path, "rb") as f:
        head = f.read(12)
        if len(head) < 12 or head[:8] != BAK_MAGIC:
            raise BadMedia()
        hlen = struct.unpack("<I", head[8:12])[0]
        if hlen > (16 << 20) or 12 + hlen + 12 > size:
            raise BadMedia()
        hbytes = f.read(hlen)
        crc, clen = struct.unpack("<IQ", f.read(12))
        if zlib.crc32(hbytes) != crc:
            raise BadMedia()
        offset = 12 + hlen + 12
        if offset + clen + 32 + len(BAK_END) != size:
            raise BadMedia()
        f.seek(size - len(BAK_END))
        if f.read(len(BAK_END)) != BAK_END:
            raise BadMedia()
    try:
        header = json.loads(hbytes.decode("utf-8"))
    except ValueError:
        raise BadMedia()
    return header, hbytes, offset, clen


# ---------------------------------------------------------------------------
# What each recognised statement does.  Values: {1: name, 2: name, "p1": ...}

FILELIST_COLUMNS = [
    ("LogicalName", NVARCHAR(128)), ("PhysicalName", NVARCHAR(260)), ("Type", CHAR(1)),
    ("FileGroupName", NVARCHAR(128)), ("Size", NUMERIC(20)), ("MaxSize", NUMERIC(20)), ("FileId", BIGINT),
    ("CreateLSN", NUMERIC(25)), ("DropLSN", NUMERIC(25)), ("UniqueId", GUID), ("ReadOnlyLSN", NUMERIC(25)),
    ("ReadWriteLSN", NUMERIC(25)), ("BackupSizeInBytes", BIGINT), ("SourceBlockSize", INT),
    ("FileGroupId", INT), ("LogGroupGUID", GUID), ("DifferentialBaseLSN", NUMERIC(25)),
    ("DifferentialBaseGUID", GUID), ("IsReadOnly", BIT), ("IsPresent", BIT), ("TDEThumbprint", VARBINARY(32)),
    ("SnapshotUrl", NVARCHAR(360)),
]


def pages(size):
    return max(1, int(size) // 8192)


class StatementHandlers:
    """Mixed into Session: one h_<name> method per entry of GRAMMAR."""

    def h_select_one(self, v):
        return ResultSet([("", INT4)], [[1]])

    def h_set_option(self, v):
        return None

    def h_is_sysadmin(self, v):
        return ResultSet([("", INT)], [[1 if self.is_sysadmin() else 0]])

    def h_edition(self, v):
        return ResultSet([("", NVARCHAR(128))], [[self.srv.edition]])

    def h_user_databases(self, v):
        other = str(v["p1"]).lower()
        with self.srv.lock:
            names = [d.name for d in self.srv.databases.values()
                     if d.id > 4 and d.state == "ONLINE" and d.name.lower() != other]
        names.sort(key=str.lower)
        return ResultSet([("name", NVARCHAR(128))], [[n] for n in names])

    def h_count_database(self, v):
        name = str(v["p1"]).lower()
        with self.srv.lock:
            n = sum(1 for d in self.srv.databases.values() if d.name.lower() == name)
        return ResultSet([("", INT)], [[n]])

    def h_service_account(self, v):
        if not self.is_sysadmin():
            raise SqlError(msg(300), msg(297))
        rows = [] if self.srv.service_account is None else [[self.srv.service_account]]
        return ResultSet([("service_account", NVARCHAR(256))], rows)

    def h_history(self, v):
        msdb = self.srv.databases["msdb"]
        if not self.has_perm(msdb, "SELECT", "backupset") or not self.can_access(msdb):
            raise SqlError(msg(229, "backupset", "msdb", "dbo"))
        with self.srv.lock:
            # Descending, NULL dates last (SQL Server sorts NULL as the lowest value).
            rows = sorted(self.srv.history, key=lambda h: (h["backup_finish_date"] is not None,
                                                           h["backup_finish_date"] or ""), reverse=True)[:12]
        out = []
        for h in rows:
            date, size, copy_only = h["backup_finish_date"], h["backup_size"], h["is_copy_only"]
            out.append([h["database_name"], h["type"], None if copy_only is None else int(bool(copy_only)),
                        None if date is None else date[:16], None if size is None else int(size) // 1048576,
                        h["physical_device_name"]])
        cols = [("database_name", NVARCHAR(128)), ("type", CHAR(1)), ("is_copy_only", BIT), ("", VARCHAR(16)),
                ("", INT), ("physical_device_name", NVARCHAR(260))]
        return ResultSet(cols, out)

    # -- logins and users ------------------------------------------------------

    def visible_login(self, name):
        login = self.srv.logins.get(name.lower())
        if login is None:
            return None
        if self.is_sysadmin() or login.name.lower() in self.principal_names():
            return login
        return None

    def h_login(self, v):
        name, password = v[1], v[2]
        with self.srv.lock:
            login = self.visible_login(name)
            if login is None:
                if not self.is_sysadmin():
                    raise SqlError(msg(15247))
                if name.lower() in self.srv.logins:
                    raise SqlError(msg(15025, name))
                self.srv.logins[name.lower()] = Login({"name": name, "type": "S", "password": password,
                                                       "default_database": "master"})
            else:
                if not self.is_sysadmin():
                    raise SqlError(msg(15151, "alter", "login", name))
                if login.type != "S":
                    raise SqlError(msg(15080))
                login.password = password
        self.srv.save()

    def h_use(self, v):
        db = self.open_db(v[1])
        old, self.db = self.db, db.name
        self.tok.envchange(1, db.name, old)
        self.tok.info(msg(5701, db.name), self.line)

    def h_create_user(self, v):
        name = v[1]
        with self.srv.lock:
            db = self.current_db()
            if name.lower() in db.users:
                return None  # IF USER_ID(...) IS NULL is false
            if not self.is_sysadmin() and "db_owner" not in self.roles_in(db):
                raise SqlError(msg(15247))
            if name.lower() in [p.lower() for p in FIXED_DB_PRINCIPALS]:
                raise SqlError(msg(15023, name))
            login = self.srv.logins.get(name.lower())
            if login is None:
                raise SqlError(msg(15007, name))
            if any(u.login.lower() == login.name.lower() for u in db.users.values()):
                raise SqlError(msg(15063))
            db.users[name.lower()] = User({"name": name, "login": login.name})
        self.srv.save()

    def add_member(self, role, member):
        with self.srv.lock:
            db = self.current_db()
            if not self.is_sysadmin() and "db_owner" not in self.roles_in(db):
                raise SqlError(msg(15151, "alter", "role", role))
            user = db.users.get(member.lower())
            if user is None:
                raise SqlError(msg(15151, "add", "principal", member))
            user.roles.add(role)
        self.srv.save()

    def h_add_backupoperator(self, v):
        self.add_member("db_backupoperator", v[1])

    def h_add_denydatawriter(self, v):
        self.add_member("db_denydatawriter", v[1])

    def h_rights(self, v):
        db = self.current_db()
        with self.srv.lock:
            backup = 1 if self.has_perm(db, "BACKUP DATABASE") else 0
            roles = self.roles_in(db)
        return ResultSet([("", INT), ("", INT), ("", INT)],
                         [[backup, 1 if "db_datawriter" in roles else 0, 1 if "db_owner" in roles else 0]])

    def h_count_principals(self, v):
        dbname, name = v[1], str(v["p1"])
        db = self.srv.databases.get(dbname.lower())
        if db is None:
            raise SqlError(msg(208, "%s.sys.database_principals" % dbname))
        self.require_usable(db)
        with self.srv.lock:
            names = [u.name.lower() for u in db.users.values()] + [p.lower() for p in FIXED_DB_PRINCIPALS]
        return ResultSet([("", INT)], [[names.count(name.lower())]])

    def h_drop_user(self, v):
        name = v[1]
        with self.srv.lock:
            db = self.current_db()
            if (not self.is_sysadmin() and "db_owner" not in self.roles_in(db)) or name.lower() not in db.users:
                raise SqlError(msg(15151, "drop", "user", name))
            del db.users[name.lower()]
        self.srv.save()

    def h_server_principal(self, v):
        name = str(v["p1"])
        rows = []
        with self.srv.lock:
            login = self.visible_login(name)
            if login is not None:
                rows.append([login.type, 1 if login.sysadmin else 0])
            elif name.lower() in FIXED_SERVER_ROLES:
                rows.append(["R", 1 if name.lower() == "sysadmin" else 0])
        return ResultSet([("type", CHAR(1)), ("", INT)], rows)

    def h_drop_login(self, v):
        name = v[1]
        with self.srv.lock:
            if not self.is_sysadmin() or name.lower() not in self.srv.logins:
                raise SqlError(msg(15151, "drop", "login", name))
            if self.srv.login_in_use(name):
                raise SqlError(msg(15434, name))
            del self.srv.logins[name.lower()]
        self.srv.save()

    # -- row counts --------------------------------------------------------------

    def h_count_rows(self, v):
        dbname, table = v[1], v[2]
        full = "%s.dbo.%s" % (dbname, table)
        db = self.srv.databases.get(dbname.lower())
        if db is None:
            raise SqlError(msg(208, full))
        self.require_usable(db)
        with self.srv.lock:
            rows = None
            for t, n in db.tables.items():
                if t.lower() == table.lower():
                    table, rows = t, n
            if rows is None:
                raise SqlError(msg(208, full))
            if not self.has_perm(db, "SELECT", table):
                raise SqlError(msg(229, table, db.name, "dbo"))
        return ResultSet([("", BIGINT)], [[int(rows)]])

    # -- databases -----------------------------------------------------------------

    def h_single_user(self, v):
        name = v[1]
        db = self.srv.databases.get(name.lower())
        if db is None or not (self.is_sysadmin() or (self.can_access(db) and "db_owner" in self.roles_in(db))):
            raise SqlError(msg(5011, name), msg(5069))
        if db.state == "RESTORING":
            # statement-level failure: SQL Server goes on with the rest of the batch
            raise SqlError(msg(5052), msg(5069), abort=False)
        with self.srv.lock:
            others = [s for s in self.srv.sessions if s is not self and s.db.lower() == db.name.lower()]
        for s in others:
            s.kill()

    def h_drop_database(self, v):
        name = v[1]
        with self.srv.lock:
            db = self.srv.databases.get(name.lower())
            if db is None or not (self.is_sysadmin() or (self.can_access(db) and "db_owner" in self.roles_in(db))):
                raise SqlError(msg(3701, name))
            if db.id <= 4:
                raise SqlError(msg(3708, db.name))
            if any(s.db.lower() == db.name.lower() and s.alive() for s in self.srv.sessions):
                raise SqlError(msg(3702, db.name))
            del self.srv.databases[db.name.lower()]
            for path in db.created_files:
                try:
                    os.remove(path)
                except OSError:
                    pass
        self.srv.save()

    def h_checkdb(self, v):
        name = v[1]
        db = self.srv.databases.get(name.lower())
        if db is None:
            raise SqlError(msg(2520, name))
        self.require_usable(db)
        if not (self.is_sysadmin() or "db_owner" in self.roles_in(db)):
            raise SqlError(msg(916, self.login.name, db.name))
        if db.consistency_errors:
            errors = [msg(8939, 1977058079 + i, 72057594041860096 + i, 72057594047561728 + i, 153 + i)
                      for i in range(db.consistency_errors)]
            raise SqlError(*errors, msg(8989, db.consistency_errors, db.name))

    # -- BACKUP ----------------------------------------------------------------------

    def backup_target(self, path, abnormal):
        hp = self.srv.host_path(path)
        if hp is None or not os.path.isdir(os.path.dirname(hp)):
            raise SqlError(msg(3201, path, OS_ERRORS[3]), abnormal)
        if os.path.isdir(hp) or self.srv.unwritable_folder(os.path.dirname(hp)):
            raise SqlError(msg(3201, path, OS_ERRORS[5]), abnormal)
        return hp

    def h_backup(self, v):
        name, path = str(v["p1"]), str(v["p2"])
        abnormal = msg(3013, "BACKUP DATABASE")
        with self.srv.lock:
            db = self.srv.databases.get(name.lower())
            if db is None:
                raise SqlError(msg(911, name), abnormal)
            if db.name.lower() == "tempdb":
                raise SqlError(msg(3147), abnormal)
            self.require_usable(db, abnormal)
            if not self.has_perm(db, "BACKUP DATABASE"):
                raise SqlError(msg(262, "BACKUP DATABASE", db.name), abnormal)
            template = db.backup_template or self.srv.backup_template
            template_path = self.srv.resolve_file(template) if template else None
            header = {"database": db.name, "database_id": db.id, "server": self.srv.server_name,
                      "backup_name": "Arcadel (COPY_ONLY)", "copy_only": True,
                      "files": [dict(f) for f in db.files],
                      "tables": dict(db.tables if db.backup_tables is None else db.backup_tables),
                      "users": [u.to_json() for u in db.users.values()],
                      "consistency_errors": db.consistency_errors}
            filler = db.filler_bytes
            damaged = db.damaged_backup
        hp = self.backup_target(path, abnormal)
        start = time.monotonic()
        try:
            if template_path:
                clen = os.path.getsize(template_path)
                source = open(template_path, "rb")
            else:
                clen, source = filler, None
        except OSError as e:
            raise SqlError(msg(3201, template, os_error_text(e)), abnormal)
        header["finished"] = datetime.datetime.now().isoformat(timespec="seconds")
        hbytes = json.dumps(header, ensure_ascii=False).encode("utf-8")
        digest = hashlib.sha256(hbytes)
        try:
            try:
                out = open(hp, "wb")
            except OSError as e:
                raise SqlError(msg(3201, path, os_error_text(e)), abnormal)
            with out:
                try:
                    out.write(BAK_MAGIC + u32(len(hbytes)) + hbytes + struct.pack("<IQ", zlib.crc32(hbytes), clen))
                    chunks = filler_chunks(db.name, clen) if source is None else iter(lambda: source.read(CHUNK), b"")
                    written = 0
                    for chunk in chunks:
                        if written + len(chunk) > clen:
                            chunk = chunk[:clen - written]
                        out.write(chunk)
                        digest.update(chunk)
                        written += len(chunk)
                        self.check_attention()
                        if written >= clen:
                            break
                    if written != clen:
                        raise SqlError(msg(3201, template, OS_ERRORS[32]), abnormal)
                    if damaged:
                        digest.update(b"damaged on the way to the disk")
                    out.write(digest.digest() + BAK_END)
                except OSError as e:
                    raise SqlError(msg(3202, path, os_error_text(e)), abnormal)
        finally:
            if source is not None:
                source.close()
        size = os.path.getsize(hp)
        with self.srv.lock:
            self.srv.history.append({"database_name": db.name, "type": "D", "is_copy_only": True,
                                     "backup_finish_date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S"),
                                     "backup_size": size, "physical_device_name": path})
        self.srv.save()
        total = 0
        for f in header["files"]:
            n = pages(f["size"]) if f["type"] == "D" else 2
            total += n
            self.tok.info(msg(4035, n, db.name, f["logical"]), self.line)
        secs = max(time.monotonic() - start, 0.001)
        self.tok.info(msg(3014, "BACKUP DATABASE", total, secs, size / 1048576 / secs), self.line)

    # -- RESTORE ---------------------------------------------------------------------

    def need_create_database(self, verb):
        if not self.is_sysadmin():
            raise SqlError(msg(262, "CREATE DATABASE", "master"), msg(3013, verb))

    def open_backup(self, path, verb):
        abnormal = msg(3013, verb)
        hp = self.srv.host_path(path)
        if hp is None or not os.path.isdir(os.path.dirname(hp)):
            raise SqlError(msg(3201, path, OS_ERRORS[3], state=2), abnormal)
        if not os.path.exists(hp):
            raise SqlError(msg(3201, path, OS_ERRORS[2], state=2), abnormal)
        if os.path.isdir(hp):
            raise SqlError(msg(3201, path, OS_ERRORS[5], state=2), abnormal)
        try:
            header, hbytes, offset, clen = read_bak_header(hp)
        except BadMedia:
            raise SqlError(msg(3241, path), abnormal)
        except OSError as e:
            raise SqlError(msg(3201, path, os_error_text(e), state=2), abnormal)
        return hp, header, hbytes, offset, clen

    def verify_content(self, hp, hbytes, offset, clen, path, verb):
        digest = hashlib.sha256(hbytes)
        try:
            with open(hp, "rb") as f:
                f.seek(offset)
                left = clen
                while left > 0:
                    chunk = f.read(min(CHUNK, left))
                    if not chunk:
                        break
                    digest.update(chunk)
                    left -= len(chunk)
                    self.check_attention()
                stored = f.read(32)
        except OSError as e:
            raise SqlError(msg(3201, path, os_error_text(e), state=2), msg(3013, verb))
        if left or stored != digest.digest():
            raise SqlError(msg(3241, path), msg(3013, verb))

    def h_verifyonly(self, v):
        path = str(v["p1"])
        self.need_create_database("VERIFY DATABASE")
        hp, header, hbytes, offset, clen = self.open_backup(path, "VERIFY DATABASE")
        self.verify_content(hp, hbytes, offset, clen, path, "VERIFY DATABASE")
        self.tok.info(msg(3262), self.line)

    def h_filelist(self, v):
        path = str(v["p1"])
        self.need_create_database("RESTORE FILELIST")
        _hp, header, _hb, _off, _clen = self.open_backup(path, "RESTORE FILELIST")
        rows = []
        for i, f in enumerate(header.get("files", [])):
            data = f["type"] != "L"
            uid = str(uuid.uuid5(uuid.NAMESPACE_URL, "%s/%s" % (header.get("database"), f["logical"])))
            rows.append([f["logical"], f["physical"], f["type"], "PRIMARY" if data else None, int(f["size"]),
                         35184372080640 if data else 2199023255552, i + 1, 0, 0, uid, 0, 0,
                         int(f["size"]) if data else 0, 512, 1 if data else 0, None, 0,
                         "00000000-0000-0000-0000-000000000000", 0, 1, None, None])
        return ResultSet(FILELIST_COLUMNS, rows)

    def h_restore(self, v):
        name, path = str(v["p1"]), str(v["p2"])
        moves = [(str(a), str(b)) for a, b in v.get("repeat", [])]
        verb = "RESTORE DATABASE"
        abnormal = msg(3013, verb)
        if not self.is_sysadmin():
            raise SqlError(msg(3110, name), abnormal)
        hp, header, hbytes, offset, clen = self.open_backup(path, verb)
        source_db = header.get("database", "")
        files = header.get("files", [])
        with self.srv.lock:
            existing = self.srv.databases.get(name.lower())
            if existing is not None:
                if existing.name.lower() == source_db.lower():
                    raise SqlError(msg(3159, existing.name), abnormal)
                raise SqlError(msg(3154, existing.name), abnormal)
            logical = {f["logical"].lower(): f for f in files}
            targets = {}
            for lname, target in moves:
                if lname.lower() not in logical:
                    raise SqlError(msg(3234, lname, source_db), abnormal)
                targets[lname.lower()] = target
            used = {}
            for d in self.srv.databases.values():
                for f in d.files:
                    hpath = self.srv.host_path(f["physical"])
                    if hpath:
                        used[hpath] = d.name
            problems, plan = [], []
            for f in files:
                target = targets.get(f["logical"].lower(), f["physical"])
                ht = self.srv.host_path(target)
                if ht is None or not os.path.isdir(os.path.dirname(ht)):
                    problems += [msg(5133, target, OS_ERRORS[3]), msg(3156, f["logical"], target)]
                elif self.srv.unwritable_folder(os.path.dirname(ht)) or os.path.isdir(ht):
                    problems += [msg(5133, target, OS_ERRORS[5]), msg(3156, f["logical"], target)]
                elif ht in used:
                    problems += [msg(1834, target, used[ht]), msg(3156, f["logical"], target)]
                plan.append((f, target, ht))
            if problems:
                raise SqlError(*problems, msg(3119), abnormal)
            dbid = max(d.id for d in self.srv.databases.values()) + 1
            db = Database({"name": name, "database_id": dbid, "state": "RESTORING",
                           "tables": header.get("tables", {}),
                           "files": [dict(f, physical=target) for f, target, _ in plan],
                           "users": header.get("users", []),
                           "consistency_errors": header.get("consistency_errors", 0)}, self.srv, dbid)
            db.created_files = [ht for _, _, ht in plan]
            self.srv.databases[name.lower()] = db
        self.srv.save()
        start = time.monotonic()
        for f, target, ht in plan:
            try:
                with open(ht, "wb") as out:
                    out.write(("restored file %s of database %s\n" % (f["logical"], name)).encode("utf-8"))
            except OSError as e:
                raise SqlError(msg(5133, target, os_error_text(e)), msg(3156, f["logical"], target), msg(3119),
                               abnormal)
        self.verify_content(hp, hbytes, offset, clen, path, verb)
        with self.srv.lock:
            db.state = "ONLINE"
        self.srv.save()
        total = 0
        for f in files:
            n = pages(f["size"]) if f["type"] == "D" else 2
            total += n
            self.tok.info(msg(4035, n, name, f["logical"]), self.line)
        secs = max(time.monotonic() - start, 0.001)
        self.tok.info(msg(3014, verb, total, secs, os.path.getsize(hp) / 1048576 / secs), self.line)


# ---------------------------------------------------------------------------
# One client connection

PROC_NAMES = {1: "sp_cursor", 2: "sp_cursoropen", 3: "sp_cursorprepare", 4: "sp_cursorexecute",
              5: "sp_cursorprepexec", 6: "sp_cursorunprepare", 7: "sp_cursorfetch", 8: "sp_cursoroption",
              9: "sp_cursorclose", 10: "sp_executesql", 11: "sp_prepare", 12: "sp_execute", 13: "sp_prepexec",
              14: "sp_prepexecrpc", 15: "sp_unprepare"}


def os_error_text(e):
    import errno
    code = {errno.ENOENT: 3, errno.ENOTDIR: 3, errno.EACCES: 5, errno.EPERM: 5, errno.EROFS: 5, errno.EISDIR: 5,
            errno.ENOSPC: 112, errno.EBUSY: 32}.get(getattr(e, "errno", None), 5)
    return OS_ERRORS[code]


def param_decl_names(decl):
    return [m.group(0) for m in re.finditer(r"@[A-Za-z_][A-Za-z0-9_@#$]*", decl or "")]


class Session(StatementHandlers):
    def __init__(self, srv, sock):
        self.srv = srv
        self.sock = sock
        with srv.lock:
            self.spid = srv.next_spid
            srv.next_spid += 1
        self.packet_size = 4096
        self.packet_id = 1
        self.login = None        # Login the session runs as (may be a stand-in for a Windows user)
        self.groups = []         # group Logins the Windows user belongs to
        self.user_name = ""
        self.app = ""
        self.db = "master"
        self.pending = []
        self.prepared = {}
        self.next_handle = 1
        self.killed = False
        self.tok = None
        self.line = 1
        self.proc = None
        self.xact = 0

    # -- packets -------------------------------------------------------------

    def recv_exact(self, n):
        buf = bytearray()
        while len(buf) < n:
            try:
                chunk = self.sock.recv(n - len(buf))
            except OSError:
                chunk = b""
            if not chunk:
                raise Dropped()
            buf += chunk
        return bytes(buf)

    def read_message(self):
        if self.pending:
            return self.pending.pop(0)
        typ, data = None, bytearray()
        while True:
            head = self.recv_exact(8)
            ptype, status, length = head[0], head[1], struct.unpack(">H", head[2:4])[0]
            if length < 8:
                raise Dropped()
            body = self.recv_exact(length - 8)
            if ptype == 6:
                return 6, b""
            if typ is None:
                typ = ptype
            data += body
            if status & 0x02:  # the client gave up this message
                typ, data = None, bytearray()
                continue
            if status & 0x01:
                return typ, bytes(data)

    def send_message(self, data, ptype=4):
        size = max(512, self.packet_size) - 8
        pos = 0
        while True:
            part = data[pos:pos + size]
            pos += size
            last = pos >= len(data)
            head = struct.pack(">BBHHBB", ptype, 1 if last else 0, len(part) + 8, self.spid, self.packet_id, 0)
            self.packet_id = (self.packet_id + 1) % 256
            self.sock.sendall(head + part)
            if last:
                return

    def check_attention(self, timeout=0.0):
        """Raise Cancelled when the client has sent an attention."""
        if self.killed:
            raise Dropped()
        r, _, _ = select.select([self.sock], [], [], timeout)
        if r:
            typ, data = self.read_message()
            if typ == 6:
                raise Cancelled()
            self.pending.append((typ, data))

    def wait(self, seconds):
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            self.check_attention(min(left, 0.1))

    def alive(self):
        """False once the client has closed the connection, even if this
        session's thread has not noticed yet."""
        if self.killed:
            return False
        try:
            r, _, _ = select.select([self.sock], [], [], 0)
            return not r or bool(self.sock.recv(1, socket.MSG_PEEK))
        except OSError:
            return False

    def kill(self):
        self.killed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # -- main loop -----------------------------------------------------------

    def run(self):
        try:
            typ, data = self.read_message()
            if typ != 18:
                return
            self.send_message(build_prelogin())
            typ, data = self.read_message()
            if typ != 16 or not self.do_login(data):
                return
            while True:
                typ, data = self.read_message()
                if typ == 6:
                    tok = Tokens(self.srv.server_name)
                    tok.done(DONE_ATTN)
                    self.send_message(bytes(tok.buf))
                elif typ == 1:
                    self.request(lambda: self.handle_batch(data))
                elif typ == 3:
                    self.request(lambda: self.handle_rpc(data))
                elif typ == 14:
                    self.request(lambda: self.handle_transaction(data))
                else:
                    return
        except (Dropped, ConnectionError, BrokenPipeError):
            pass
        except Exception:
            traceback.print_exc()
        finally:
            with self.srv.lock:
                self.srv.sessions.discard(self)
            try:
                self.sock.close()
            except OSError:
                pass

    def request(self, fn):
        self.tok = Tokens(self.srv.server_name)
        try:
            fn()
        except Cancelled:
            self.tok = Tokens(self.srv.server_name)
            self.tok.done(DONE_ATTN)
            self.srv.log({"event": "attention", "spid": self.spid})
        self.send_message(bytes(self.tok.buf))

    # -- login ---------------------------------------------------------------

    def find_groups(self, user):
        short = user.split("\\")[-1].lower()
        out = []
        for l in self.srv.logins.values():
            if l.type == "G":
                for m in l.members:
                    if m == user.lower() or m.split("\\")[-1] == short:
                        out.append(l)
                        break
        return out

    def authenticate(self, user, password):
        """(login, groups) when the credentials are good, (login or None, None) otherwise."""
        logins = self.srv.logins
        login = logins.get(user.lower())
        if login is not None and login.type == "G":
            return None, None
        if login is None and "\\" not in user:
            for l in logins.values():
                if l.type == "U" and l.name.split("\\")[-1].lower() == user.lower():
                    login = l
                    break
        if login is not None and login.type == "S":
            return (login, []) if password == login.password else (login, None)
        if password != "":
            return login, None
        groups = self.find_groups(user)
        if login is None:
            if not groups:
                return None, None
            login = Login({"name": user, "type": "U"})
        return login, groups

    def do_login(self, data):
        f = parse_login7(data)
        self.packet_size = min(max(f["packet_size"] or 4096, 512), 32767)
        self.user_name, self.app = f["user"], f["app"]
        tok = Tokens(self.srv.server_name)
        record = {"event": "login", "spid": self.spid, "user": f["user"], "app": f["app"], "host": f["host"],
                  "database": f["database"], "tds_version": "%08x" % f["tds_version"]}

        def fail(*errors):
            for e in errors:
                tok.error(e)
            tok.done(DONE_ERROR)
            record["errors"] = [e[0] for e in errors]
            self.srv.log(record)
            self.send_message(bytes(tok.buf))
            return False

        if f["integrated"]:
            # Windows authentication proper (FreeTDS sends NTLM when the user
            # name holds a backslash) is not available here.
            return fail(msg(18452))
        with self.srv.lock:
            login, groups = self.authenticate(f["user"], f["password"])
            if login is None or groups is None:
                return fail(msg(18456, f["user"]))
            if login.disabled:
                return fail(msg(18470, f["user"]))
            self.login, self.groups = login, groups
            dbname = f["database"] or login.default_database
            db = self.srv.databases.get(dbname.lower())
            if db is None or db.state != "ONLINE" or not self.can_access(db):
                self.login = None
                return fail(msg(4060, dbname), msg(18456, f["user"]))
            self.db = db.name
            self.srv.sessions.add(self)
        tok.envchange(1, self.db, "master")
        tok.info(msg(5701, self.db))
        tok.envchange(7, COLLATION, b"")
        tok.envchange(2, "us_english", "")
        tok.info(msg(5703, "us_english"))
        tok.loginack()
        if f["has_extension"]:
            tok.buf += b"\xae\xff"  # FEATUREEXTACK: no optional feature taken
        tok.envchange(4, str(self.packet_size), str(self.packet_size))
        tok.done(0)
        record["login"] = login.name
        self.srv.log(record)
        self.send_message(bytes(tok.buf))
        return True

    # -- rights --------------------------------------------------------------

    def principal_names(self):
        return [self.login.name.lower()] + [g.name.lower() for g in self.groups]

    def is_sysadmin(self):
        return self.login.sysadmin or any(g.sysadmin for g in self.groups)

    def db_users(self, db):
        names = self.principal_names()
        return [u for u in db.users.values() if u.login.lower() in names]

    def can_access(self, db):
        return self.is_sysadmin() or bool(self.db_users(db)) or db.name.lower() in GUEST_DATABASES

    def roles_in(self, db):
        roles = set()
        for u in self.db_users(db):
            roles |= u.roles
        if self.is_sysadmin():
            roles.add("db_owner")
        return roles

    def has_perm(self, db, perm, obj=None):
        if self.is_sysadmin():
            return True
        users = self.db_users(db)
        roles = self.roles_in(db)
        perms = [p for u in users for p in u.permissions if p["permission"] == perm
                 and (p["object"] is None or (obj is not None and p["object"].lower() == obj.lower()))]
        if any(p["state"] == "DENY" for p in perms):
            return False
        if perm == "SELECT" and "db_denydatareader" in roles:
            return False
        if "db_owner" in roles:
            return True
        if perm == "BACKUP DATABASE" and "db_backupoperator" in roles:
            return True
        if perm == "SELECT" and "db_datareader" in roles:
            return True
        return any(p["state"] == "GRANT" for p in perms)

    def current_db(self):
        return self.srv.databases[self.db.lower()]

    def open_db(self, name):
        """The database for a USE, or the error SQL Server gives."""
        db = self.srv.databases.get(name.lower())
        if db is None:
            raise SqlError(msg(911, name))
        self.require_usable(db)
        return db

    def require_usable(self, db, *more):
        """Refuses a database that is offline, restoring or closed to this login,
        followed by the messages in more (as BACKUP adds its 3013)."""
        if db.state == "OFFLINE":
            raise SqlError(msg(942, db.name), *more)
        if db.state == "RESTORING":
            raise SqlError(msg(927, db.name), *more)
        if not self.can_access(db):
            raise SqlError(msg(916, self.login.name, db.name), *more)

    # -- requests ------------------------------------------------------------

    def handle_batch(self, data):
        total = struct.unpack("<I", data[:4])[0] if len(data) >= 4 else 0
        if total < 4 or total > len(data):
            total = 0
        text = data[total:].decode("utf-16-le", "replace")
        self.run_statements(text, {}, in_proc=False)

    def handle_transaction(self, data):
        """Transaction manager requests (FreeTDS sends them for autocommit off
        and SQLEndTran).  Only the bookkeeping: nothing is ever undone."""
        total = struct.unpack("<I", data[:4])[0]
        r = Reader(data, total)
        req = r.u16()
        self.srv.log({"event": "transaction_request", "spid": self.spid, "request": req})

        def xact_change(typ, new, old):
            self.tok.buf += u8(0xE3) + u16(3 + len(new) + len(old)) + u8(typ) + u8(len(new)) + new + \
                u8(len(old)) + old

        if req == 5:  # begin
            self.xact += 1
            xact_change(8, struct.pack("<Q", (self.spid << 32) | self.xact), b"")
        elif req in (7, 8):  # commit, rollback
            old = struct.pack("<Q", (self.spid << 32) | self.xact)
            xact_change(9 if req == 7 else 10, b"", old)
            begin = r.left() > 0 and r.u8() & 1
            if begin:
                self.xact += 1
                xact_change(8, struct.pack("<Q", (self.spid << 32) | self.xact), b"")
        self.tok.done(0)

    def handle_rpc(self, data):
        try:
            calls = parse_rpc(data)
        except ValueError as e:
            self.srv.log({"event": "bad_rpc", "spid": self.spid, "error": str(e)})
            raise Dropped()
        for i, (proc, params) in enumerate(calls):
            more = DONE_MORE if i < len(calls) - 1 else 0
            name = PROC_NAMES.get(proc, str(proc)) if isinstance(proc, int) else proc
            self.call_proc(name, params, more)

    def call_proc(self, name, params, more):
        lname = name.lower().split(".")[-1]
        self.proc = lname
        values = [p[1] for p in params]
        status = 0
        if lname == "sp_executesql":
            stmt = values[0] if values else ""
            decl = values[1] if len(values) > 1 else ""
            err = self.run_in_proc(stmt or "", self.bind(decl, params[2:]))
        elif lname == "sp_prepare":
            handle = self.next_handle
            self.next_handle += 1
            self.prepared[handle] = (values[2] if len(values) > 2 else "", values[1] if len(values) > 1 else "")
            self.tok.returnvalue(0, params[0][0], INT, handle)
            err = False
        elif lname == "sp_prepexec":
            handle = self.next_handle
            self.next_handle += 1
            stmt, decl = (values[2] if len(values) > 2 else ""), (values[1] if len(values) > 1 else "")
            self.prepared[handle] = (stmt, decl)
            self.tok.returnvalue(0, params[0][0], INT, handle)
            err = self.run_in_proc(stmt, self.bind(decl, params[3:]))
        elif lname == "sp_execute":
            handle = values[0] if values else None
            if handle not in self.prepared:
                self.tok.error(msg(8179, handle))
                err = True
            else:
                stmt, decl = self.prepared[handle]
                err = self.run_in_proc(stmt, self.bind(decl, params[1:]))
        elif lname == "sp_unprepare":
            self.prepared.pop(values[0] if values else None, None)
            err = False
        else:
            self.tok.error(msg(2812, name))
            self.srv.log({"event": "rpc", "spid": self.spid, "proc": name, "errors": [2812]})
            self.tok.done(DONE_ERROR | more, token=0xFE)
            return
        if not err:
            self.tok.returnstatus(status)
        self.tok.done((DONE_ERROR if err else 0) | more, token=0xFE)

    def bind(self, decl, params):
        names = param_decl_names(decl)
        out = {}
        for i, (name, value, _out, _t) in enumerate(params):
            if not name and i < len(names):
                name = names[i]
            out[name.lower()] = value
        return out

    def run_in_proc(self, stmt, params):
        saved = self.db
        err = self.run_statements(stmt, params, in_proc=True)
        if self.db != saved and saved.lower() in self.srv.databases:
            self.tok.envchange(1, saved, self.db)
            self.db = saved
        return err

    def resolve(self, slots, params):
        def value(raw):
            if raw.startswith("@"):
                if raw.lower() not in params:
                    raise SqlError(msg(137, raw))
                return params[raw.lower()]
            if raw.startswith("'") or raw[:2] in ("N'", "n'"):
                return raw[raw.index("'") + 1:-1].replace("''", "'")
            return int(raw)

        out = {}
        for key, v in slots.items():
            if key == "repeat":
                out[key] = [tuple(value(raw) for _, raw in clause) for clause in v]
            elif v[0] == "value":
                out[key] = value(v[1])
            else:
                out[key] = v[1]
        return out

    def run_statements(self, text, params, in_proc):
        """Run a batch; returns True when an error was sent."""
        done_token = 0xFF if in_proc else 0xFD
        plan = []
        for stmt, line in split_batch(text):
            parsed = self.srv.parse(stmt)
            try:
                if parsed is None:
                    raise SqlError(msg(102, first_token(stmt)))
                handler, slots = parsed
                plan.append((stmt, line, handler, self.resolve(slots, params)))
            except SqlError as e:
                for x in e.errors:
                    self.tok.error(x, line)
                self.tok.done(DONE_ERROR | (DONE_MORE if in_proc else 0), token=done_token)
                self.srv.log({"event": "statement", "spid": self.spid, "login": self.login.name,
                              "database": self.db, "text": stmt, "params": params,
                              "rpc": self.proc if in_proc else None, "errors": [x[0] for x in e.errors]})
                return True
        if not plan and not in_proc:
            self.tok.done(0)
        failed = False
        for i, (stmt, line, handler, values) in enumerate(plan):
            last = i == len(plan) - 1
            record = {"event": "statement", "spid": self.spid, "login": self.login.name, "database": self.db,
                      "target": self.target_database(handler, values),
                      "text": stmt, "params": params, "rpc": self.proc if in_proc else None, "handler": handler}
            status, curcmd, rows, stop = 0, 0, 0, False
            self.line = line
            try:
                self.inject(stmt, handler, values)
                rs = getattr(self, "h_" + handler)(values)
                if rs is not None:
                    self.tok.resultset(rs)
                    status, curcmd, rows = DONE_COUNT, CMD_SELECT, len(rs.rows)
            except SqlError as e:
                for x in e.errors:
                    self.tok.error(x, line)
                record["errors"] = [x[0] for x in e.errors]
                status, failed, stop = DONE_ERROR, True, e.abort
            except Cancelled:
                record["cancelled"] = True
                self.srv.log(record)
                raise
            except (Dropped, ConnectionError):
                raise
            except Exception as e:
                # a fault of this server: say so to the client, keep the session
                traceback.print_exc()
                fault = (50000, 1, 16, "Test server fault: %s: %s" % (type(e).__name__, e))
                self.tok.error(fault, line)
                record["errors"] = [fault[0]]
                status, failed, stop = DONE_ERROR, True, True
            self.srv.log(record)
            more = in_proc or not (last or stop)
            self.tok.done(status | (DONE_MORE if more else 0), curcmd, rows, token=done_token)
            if stop:
                break
        return failed

    def target_database(self, handler, v):
        if handler in ("backup", "restore"):
            return str(v.get("p1"))
        if handler in ("use", "single_user", "drop_database", "count_rows", "count_principals", "checkdb"):
            return v.get(1)
        return self.db

    def inject(self, stmt, handler, v):
        database = self.target_database(handler, v)
        for rule in self.srv.rules:
            with self.srv.lock:
                if not rule.applies(stmt, database, self.login.name):
                    continue
                rule.fired += 1
            self.srv.save()
            self.srv.log({"event": "failure_rule", "spid": self.spid, "rule": rule.index, "action": rule.action})
            if rule.action == "drop":
                self.kill()
                raise Dropped()
            if rule.action == "delay":
                self.wait(rule.seconds)
            elif rule.action == "error":
                raise SqlError(*rule.errors)


# ---------------------------------------------------------------------------
# SQL Server Browser (UDP): tells a client the TCP port of a named instance

def browser_response(srv, port):
    text = "ServerName;%s;InstanceName;%s;IsClustered;No;Version;%s;tcp;%d;;" % (
        srv.host, srv.instance, VERSION_TEXT, port)
    data = text.encode("ascii", "replace")
    return b"\x05" + u16(len(data)) + data


def browser_answer(srv, port, request):
    """The datagram to send back for a Browser request, or None."""
    if not request or not srv.instance:
        return None
    if request[0] in (0x02, 0x03):
        return browser_response(srv, port)
    if request[0] == 0x04:
        name = request[1:].split(b"\x00")[0].decode("latin-1", "replace")
        if name.lower() == srv.instance.lower():
            return browser_response(srv, port)
    return None


def serve_browser(srv, udp, port):
    while True:
        try:
            request, addr = udp.recvfrom(4096)
        except OSError:
            return
        answer = browser_answer(srv, port, request)
        srv.log({"event": "browser", "request": request[:64].hex(), "answered": answer is not None})
        if answer:
            try:
                udp.sendto(answer, addr)
            except OSError:
                pass


# ---------------------------------------------------------------------------

def main(argv=None):
    ap = argparse.ArgumentParser(description="Stand-in SQL Server for tests (TDS 7.4).")
    ap.add_argument("--scenario", required=True, help="JSON scenario file")
    ap.add_argument("--port", type=int, default=0, help="TCP port (0: any free port)")
    ap.add_argument("--browser-port", type=int, default=None, help="also answer SQL Server Browser on this UDP port")
    ap.add_argument("--host", default="127.0.0.1", help="address to listen on")
    ap.add_argument("--state-dir", default=None, help="state folder (overrides the scenario's)")
    ap.add_argument("--keep-state", action="store_true",
                    help="start from server-state.json in the state folder when it exists")
    args = ap.parse_args(argv)
    try:
        with open(args.scenario, encoding="utf-8") as f:
            scenario = json.load(f)
        srv = ServerState(scenario, os.path.dirname(os.path.abspath(args.scenario)), args.keep_state,
                          args.state_dir)
    except (OSError, ValueError, KeyError, ScenarioError) as e:
        print("server: bad scenario %s: %s" % (args.scenario, e), file=sys.stderr)
        return 2

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, args.port))
    listener.listen(64)
    port = listener.getsockname()[1]
    udp = None
    if args.browser_port is not None:
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            udp.bind((args.host, args.browser_port))
        except OSError as e:
            print("server: cannot listen on UDP %d: %s" % (args.browser_port, e), file=sys.stderr)
            return 1
        threading.Thread(target=serve_browser, args=(srv, udp, port), daemon=True).start()

    stop = threading.Event()

    def on_signal(signum, frame):
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    print("listening on %d" % port, flush=True)
    while not stop.is_set():
        try:
            r, _, _ = select.select([listener], [], [], 0.2)
        except InterruptedError:
            continue
        if not r:
            continue
        try:
            conn, _ = listener.accept()
        except OSError:
            continue
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        session = Session(srv, conn)
        threading.Thread(target=session.run, daemon=True).start()
    listener.close()
    if udp is not None:
        udp.close()
    with srv.lock:
        for s in list(srv.sessions):
            s.kill()
    return 0


if __name__ == "__main__":
    sys.exit(main())
