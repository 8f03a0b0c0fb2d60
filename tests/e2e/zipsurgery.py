"""What someone without the copy password can still do to an archive: rename
entries in its unencrypted central directory, and move whole encrypted entries
from one archive into another. Small archives only (no ZIP64)."""
import struct

_CD = "<IHHHHHHIIIHHHHHII"
_LOCAL = "<IHHHHHIIIHH"


def _entries(data):
    end = data.rfind(b"PK\x05\x06")
    count, cd_size, cd_offset = struct.unpack_from("<HII", data, end + 10)
    pos, out = cd_offset, []
    for _ in range(count):
        fields = list(struct.unpack_from(_CD, data, pos))
        nlen, xlen, clen = fields[10], fields[11], fields[12]
        name = data[pos + 46:pos + 46 + nlen]
        extra = data[pos + 46 + nlen:pos + 46 + nlen + xlen]
        comment = data[pos + 46 + nlen + xlen:pos + 46 + nlen + xlen + clen]
        offset = fields[16]
        lfields = struct.unpack_from(_LOCAL, data, offset)
        local_len = 30 + lfields[9] + lfields[10] + fields[8]  # header, name, extra, data
        out.append({"fields": fields, "name": name.decode("utf-8"), "extra": extra, "comment": comment,
                    "local": data[offset:offset + local_len]})
        pos += 46 + nlen + xlen + clen
    return out


def _write(path, entries):
    body, central = b"", b""
    for e in entries:
        fields = list(e["fields"])
        name = e["name"].encode("utf-8")
        fields[10], fields[16] = len(name), len(body)
        central += struct.pack(_CD, *fields) + name + e["extra"] + e["comment"]
        body += e["local"]
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), len(body), 0)
    with open(path, "wb") as f:
        f.write(body + central + end)


def names(path):
    with open(path, "rb") as f:
        return [e["name"] for e in _entries(f.read())]


def rename_entries(path, mapping):
    """Renames entries in the central directory only, as an attacker with a hex editor would."""
    with open(path, "rb") as f:
        entries = _entries(f.read())
    for e in entries:
        e["name"] = mapping.get(e["name"], e["name"])
    _write(path, entries)


def take_entries(path, donor, taken):
    """Replaces the entries named in taken by the donor archive's entries of the same names."""
    with open(path, "rb") as f:
        entries = _entries(f.read())
    with open(donor, "rb") as f:
        given = {e["name"]: e for e in _entries(f.read())}
    _write(path, [given[e["name"]] if e["name"] in taken else e for e in entries])


def drop_entries(path, dropped):
    with open(path, "rb") as f:
        entries = _entries(f.read())
    _write(path, [e for e in entries if e["name"] not in dropped])


def break_code(path, name):
    """Changes one bit of the named entry's authentication code (the last 10 bytes of its data):
    its data decrypts whole, and only its authentication at the end fails."""
    with open(path, "rb") as f:
        entries = _entries(f.read())
    for e in entries:
        if e["name"] == name:
            e["local"] = e["local"][:-1] + bytes([e["local"][-1] ^ 0x01])
    _write(path, entries)


def point_outside(path, name):
    """Makes the central directory place one entry's data after the end of the file, so
    that readers stop at that entry when they open the archive."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    end = data.rfind(b"PK\x05\x06")
    count, _, pos = struct.unpack_from("<HII", data, end + 10)
    for _ in range(count):
        fields = struct.unpack_from(_CD, data, pos)
        nlen, xlen, clen = fields[10], fields[11], fields[12]
        if data[pos + 46:pos + 46 + nlen].decode("utf-8") == name:
            struct.pack_into("<I", data, pos + 42, len(data) + 4096)
        pos += 46 + nlen + xlen + clen
    with open(path, "wb") as f:
        f.write(data)
