"""A small reader of Windows program files (PE images) for the tests: the
optional header's fields, the resources, the version information."""
import struct

RT_VERSION = 16
RT_MANIFEST = 24


class Image:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE header")
        self.sections_count, = struct.unpack_from("<H", data, pe + 6)
        optional_size, = struct.unpack_from("<H", data, pe + 20)
        self.optional = pe + 24
        magic, = struct.unpack_from("<H", data, self.optional)
        self.pe32_plus = magic == 0x20B
        self.checksum, = struct.unpack_from("<I", data, self.optional + 64)
        self.subsystem, = struct.unpack_from("<H", data, self.optional + 68)
        directories = self.optional + (112 if self.pe32_plus else 96)
        self.resource_rva, self.resource_size = struct.unpack_from("<II", data, directories + 2 * 8)
        self.import_rva, _ = struct.unpack_from("<II", data, directories + 1 * 8)
        self.sections = []
        table = self.optional + optional_size
        for i in range(self.sections_count):
            name, vsize, vaddr, rawsize, rawptr = struct.unpack_from("<8sIIII", data, table + 40 * i)
            self.sections.append((name.rstrip(b"\0").decode(), vaddr, max(vsize, rawsize), rawptr))

    @classmethod
    def read(cls, path):
        with open(path, "rb") as f:
            return cls(f.read())

    def offset(self, rva):
        for _, vaddr, size, rawptr in self.sections:
            if vaddr <= rva < vaddr + size:
                return rawptr + rva - vaddr
        raise ValueError("address outside every section: %#x" % rva)

    def text_at(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def imports(self):
        """The names of the DLLs that the loader maps before the program starts, as written."""
        names = []
        if not self.import_rva:
            return names
        at = self.offset(self.import_rva)
        while True:
            lookup, _, _, name, thunks = struct.unpack_from("<IIIII", self.data, at)
            if not (lookup or name or thunks):
                return names
            names.append(self.text_at(name))
            at += 20

    def imported_functions(self):
        """{DLL name in lower case: [names of the functions imported by name]} of the import table."""
        out = {}
        if not self.import_rva:
            return out
        at = self.offset(self.import_rva)
        entry, flag = (8, 1 << 63) if self.pe32_plus else (4, 1 << 31)
        while True:
            lookup, _, _, name, thunks = struct.unpack_from("<IIIII", self.data, at)
            if not (lookup or name or thunks):
                return out
            functions = out.setdefault(self.text_at(name).lower(), [])
            pos = self.offset(lookup or thunks)
            while True:
                value, = struct.unpack_from("<Q" if self.pe32_plus else "<I", self.data, pos)
                if not value:
                    break
                if not value & flag:  # by name: a hint, then the name
                    functions.append(self.text_at((value & 0x7FFFFFFF) + 2))
                pos += entry
            at += 20

    def resources(self):
        """{(type, name, language): bytes} for every resource with numeric ids."""
        base = self.offset(self.resource_rva)
        found = {}

        def walk(offset, path):
            named, ids = struct.unpack_from("<HH", self.data, base + offset + 12)
            for i in range(named + ids):
                ident, target = struct.unpack_from("<II", self.data, base + offset + 16 + 8 * i)
                key = path + (ident if not ident & 0x80000000 else "named",)
                if target & 0x80000000:
                    walk(target & 0x7FFFFFFF, key)
                else:
                    rva, size = struct.unpack_from("<II", self.data, base + target)
                    start = self.offset(rva)
                    found[key] = self.data[start:start + size]
        walk(0, ())
        return found

    def resource(self, rtype):
        """The data of the one resource of that type."""
        [data] = [d for key, d in self.resources().items() if key[0] == rtype]
        return data


def checksum(data, checksum_at):
    """The PE checksum as Windows computes it (the checksum field counted as zero)."""
    total = 0
    for i in range(0, len(data), 2):
        if i in (checksum_at, checksum_at + 2):
            continue
        total += int.from_bytes(data[i:i + 2], "little")
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return total + len(data)


def version_info(data):
    """The fixed file version (as text) and the strings of a VS_VERSIONINFO resource,
    as {"FileVersion": ..., "Translation": [(language, code page)], "<table>/<key>": text}."""
    info = {}

    def align(n):
        return (n + 3) & ~3

    def node(at, path):
        length, value_length, kind = struct.unpack_from("<HHH", data, at)
        key_end = at + 6
        while data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = data[at + 6:key_end].decode("utf-16-le")
        value_at = align(key_end + 2)
        if kind == 1:  # text, its length counted in characters
            value = data[value_at:value_at + 2 * value_length].decode("utf-16-le").rstrip("\0")
            value_end = value_at + 2 * value_length
        else:
            value = data[value_at:value_at + value_length]
            value_end = value_at + value_length
        here = path + [key]
        if key == "VS_VERSION_INFO":
            sig, _, ms, ls, pms, pls = struct.unpack_from("<IIIIII", value)
            assert sig == 0xFEEF04BD
            info["fixed"] = "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
            info["fixed_product"] = "%d.%d.%d.%d" % (pms >> 16, pms & 0xFFFF, pls >> 16, pls & 0xFFFF)
        elif key == "Translation":
            info["Translation"] = [struct.unpack_from("<HH", value, i) for i in range(0, len(value), 4)]
        elif len(here) == 4 and here[1] == "StringFileInfo":
            info[here[2] + "/" + key] = value
        child = align(value_end)
        while child < at + length:
            child = align(node(child, here))
        return at + length

    node(0, [])
    return info
