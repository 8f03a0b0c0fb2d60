"""TDS 7.4 as the test server speaks it: value and token encoding, and the
reading of PRELOGIN, LOGIN7 and RPC requests."""

import datetime
import struct
import uuid

TDS74 = 0x74000004
PROGRAM_NAME = "Microsoft SQL Server"
# SQL_Latin1_General_CP1_CI_AS
COLLATION = bytes([0x09, 0x04, 0xD0, 0x00, 0x34])
VARCHAR_CODEC = "cp1252"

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
        if k == "nchar":
            return u8(0xEF) + u16(self.size * 2) + COLLATION
        if k == "numeric":
            return u8(0x6C) + u8(self.size) + u8(self.prec) + u8(self.scale)
        if k == "guid":
            return u8(0x24) + u8(16)
        if k == "varbinary":
            return u8(0xA5) + u16(self.size)
        if k == "datetime":
            return u8(0x6F) + u8(8)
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
            return u8(self.size) + struct.pack({1: "<B", 2: "<h", 4: "<i", 8: "<q"}[self.size], v)
        if k == "bit":
            return u8(0) if v is None else u8(1) + u8(1 if v else 0)
        if k in ("nvarchar", "varchar", "char", "nchar"):
            if v is None:
                return u16(0xFFFF)
            if k == "nchar":
                e = ucs2(v[:self.size].ljust(self.size))
            elif k == "nvarchar":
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
        if k == "datetime":
            if v is None:
                return u8(0)
            # days since 1900-01-01, then 1/300 s since midnight
            midnight = v.replace(hour=0, minute=0, second=0, microsecond=0)
            days = (midnight - datetime.datetime(1900, 1, 1)).days
            ticks = round((v - midnight).total_seconds() * 300)
            return u8(8) + struct.pack("<iI", days, ticks)
        raise ValueError(k)


TINYINT = SqlType("int", 1)
SMALLINT = SqlType("int", 2)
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


def NCHAR(n):
    return SqlType("nchar", n)


def NUMERIC(prec, scale=0):
    size = 5 if prec <= 9 else 9 if prec <= 19 else 13 if prec <= 28 else 17
    return SqlType("numeric", size, prec, scale)


GUID = SqlType("guid")
DATETIME = SqlType("datetime")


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

    def loginack(self, version):
        """version: the server's (versions.Version); SQL Server 2008 and 2008 R2
        answer a TDS 7.4 login with their own TDS 7.3."""
        body = u8(1) + struct.pack(">I", version.tds_version) + b_varchar(PROGRAM_NAME) + version_bytes(version)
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


def version_bytes(version):
    """major, minor and build (big-endian), as LOGINACK and PRELOGIN carry them."""
    return bytes([version.major, version.minor]) + struct.pack(">H", version.build)


def build_prelogin(version):
    options = [(0, version_bytes(version) + b"\x00\x00"), (1, b"\x02"), (2, b"\x00"), (3, b""), (4, b"\x00")]
    head_len = 5 * len(options) + 1
    head, body = b"", b""
    for typ, val in options:
        head += u8(typ) + struct.pack(">HH", head_len + len(body), len(val))
        body += val
    return head + b"\xff" + body


# Stored procedures that an RPC request names by number
PROC_NAMES = {1: "sp_cursor", 2: "sp_cursoropen", 3: "sp_cursorprepare", 4: "sp_cursorexecute",
              5: "sp_cursorprepexec", 6: "sp_cursorunprepare", 7: "sp_cursorfetch", 8: "sp_cursoroption",
              9: "sp_cursorclose", 10: "sp_executesql", 11: "sp_prepare", 12: "sp_execute", 13: "sp_prepexec",
              14: "sp_prepexecrpc", 15: "sp_unprepare"}
