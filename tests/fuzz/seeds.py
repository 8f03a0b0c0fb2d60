"""Seed corpora for the fuzz targets, made afresh on each run rather than kept
in the repository: archives written by this program's own writer
(arcadel_zipwrite), by 7-Zip and by bsdtar, the same archives rewritten with
ZIP64 records, and typical state files, argument lists, retention texts, task
listings and entry names.

    python3 tests/fuzz/seeds.py OUT_DIR      # one folder per target in OUT_DIR
"""
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
ZIPWRITE = os.path.join(ROOT, "build", "native", "arcadel_zipwrite")
# The password of tests/fuzz/aes_entry.cpp.
PASSWORD = "Clave-Fuzz-2026"


def backup_like(size, seed):
    """Rows, zeros and noise, like a database backup, small."""
    rnd = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        kind = rnd.random()
        if kind < 0.5:
            out += b"%06d|Garcia Nunez|cita 09:30\n" % rnd.randrange(10 ** 6)
        elif kind < 0.8:
            out += bytes(64)
        else:
            out += rnd.randbytes(64)
    return bytes(out[:size])


def zip64_form(data):
    """The same archive with every size and offset of the central directory in
    a ZIP64 field, and the ZIP64 end record and locator."""
    end = data.rfind(b"PK\x05\x06")
    count, cd_size, cd_offset = struct.unpack_from("<HII", data, end + 10)
    pos, central = cd_offset, b""
    for _ in range(count):
        (sig, made, need, flags, method, mtime, mdate, crc, csize, usize, nlen, xlen, clen, disk, iattr, eattr,
         offset) = struct.unpack_from("<IHHHHHHIIIHHHHHII", data, pos)
        name = data[pos + 46:pos + 46 + nlen]
        extra = data[pos + 46 + nlen:pos + 46 + nlen + xlen]
        comment = data[pos + 46 + nlen + xlen:pos + 46 + nlen + xlen + clen]
        pos += 46 + nlen + xlen + clen
        z64 = struct.pack("<HHQQQ", 1, 24, usize, csize, offset)
        central += struct.pack("<IHHHHHHIIIHHHHHII", sig, made, max(need, 45), flags, method, mtime, mdate, crc,
                               0xFFFFFFFF, 0xFFFFFFFF, nlen, len(z64) + xlen, clen, disk, iattr, eattr, 0xFFFFFFFF)
        central += name + z64 + extra + comment
    body = data[:cd_offset]
    end64_offset = len(body) + len(central)
    end64 = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, len(central), cd_offset)
    locator = struct.pack("<IIQI", 0x07064B50, 0, end64_offset, 1)
    end_record = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    return body + central + end64 + locator + end_record


def archives(work):
    """Small archives of every writer, as (name, bytes)."""
    files = {
        "GELITE.bak": backup_like(3000, 1),
        "GDOC.bak": backup_like(700, 2),
        "LEEME.txt": "Arcadel 0.3.1\r\nFecha: 05/03/2026 00:30\r\n".encode(),
        "vacio.txt": b"",
    }
    for name, content in files.items():
        with open(os.path.join(work, name), "wb") as f:
            f.write(content)
    out = []

    def ours(name, entries):
        path = os.path.join(work, name)
        args = [ZIPWRITE, path] + ["%s=%s" % (entry, os.path.join(work, src)) for entry, src in entries]
        subprocess.run(args, input=PASSWORD + "\n", text=True, check=True, capture_output=True)
        with open(path, "rb") as f:
            out.append((name, f.read()))

    ours("ours-backup.zip", [("GELITE.bak", "GELITE.bak"), ("GDOC.bak", "GDOC.bak"), ("LEEME.txt", "LEEME.txt")])
    ours("ours-folder.zip", [("carpetas/Radiografias/vacio.txt", "vacio.txt"), ("LEEME.txt", "LEEME.txt")])
    ours("ours-hostile.zip", [("..\\fuera.bak", "GDOC.bak"), ("GELITE.bak", "GELITE.bak")])

    listed = ["GELITE.bak", "LEEME.txt"]
    if shutil.which("7z"):
        for name, opts in (("7z-aes256.zip", ["-mem=AES256"]), ("7z-stored.zip", ["-mem=AES256", "-mm=Copy"]),
                           ("7z-aes128.zip", ["-mem=AES128"]), ("7z-plain.zip", []),
                           ("7z-deflate64.zip", ["-mem=AES256", "-mm=Deflate64"])):
            path = os.path.join(work, name)
            pw = ["-p" + PASSWORD] if opts else []
            subprocess.run(["7z", "a", "-tzip", "-bd", "-y"] + opts + pw + [path] + listed, cwd=work,
                           capture_output=True, check=True)
            with open(path, "rb") as f:
                out.append((name, f.read()))
    if shutil.which("bsdtar"):
        for name, opts in (("bsdtar-aes256.zip", ["--options", "zip:encryption=aes256", "--passphrase", PASSWORD]),
                           ("bsdtar-zip64.zip", ["--options", "zip:zip64"])):
            path = os.path.join(work, name)
            subprocess.run(["bsdtar", "--format", "zip"] + opts + ["-cf", path] + listed, cwd=work,
                           capture_output=True, check=True)
            with open(path, "rb") as f:
                out.append((name, f.read()))
    out += [("zip64-" + name, zip64_form(data)) for name, data in out if name.startswith(("ours-", "7z-aes256"))]
    return out


def state_files():
    config = {"sql_server": "localhost\\INFOMED", "sql_login": "copia_arcadel", "sql_password": "dpapi:AQAAAA==",
              "databases": ["GELITE", "GDOC"], "destino": "C:\\ProgramData\\Arcadel\\copias",
              "temporal": "C:\\ProgramData\\Arcadel\\temporal", "retencion": "diarias:7,mensuales:6",
              "aviso_disco_pct": 80, "contrasena_copias": "dpapi:AQAAAB==",
              "cuenta_servicio_sql": "NT Service\\MSSQL$INFOMED", "carpetas": ["C:\\Radiografías"]}
    ok = {"at": "2026-03-05T00:30:02", "status": "ok", "archivo": "C:\\copias\\arcadel-20260305-0030.zip",
          "bak_bytes": 268435456, "zip_bytes": 41943040, "segundos": 93.5, "verificada": True,
          "disco_usado_pct": 61.25, "aviso": "el disco <&>", "borradas": ["arcadel-20260226-0030.zip"],
          "copias_guardadas": 12, "bases": [{"nombre": "GELITE", "bak_bytes": 268435456, "zip_bytes": 41943040}],
          "carpetas": [{"ruta": "C:\\Radiografías", "archivos": 3, "bytes": 900, "omitidos": 1}]}
    running = {"at": "2026-03-05T00:30:00", "status": "en_curso", "verificada": False}
    failed = {"at": "2026-03-05T00:30:00", "status": "error", "error": "BACKUP GELITE (sin_conexion): \u2028x",
              "verificada": False, "segundos": 1e-7}
    prueba = {"archivo": "C:\\copias\\arcadel-20260305-0030.zip", "at": "2026-03-05T09:12:44+01:00", "ok": True}
    manifest = {"formato": 1, "programa": "Arcadel 0.3.1", "archivo": "arcadel-20260305-0030.zip",
                "fecha": "2026-03-05T00:30:00",
                "entradas": [{"nombre": "GELITE.bak", "bytes": 4096, "sha256": "ab" * 32, "base": "GELITE",
                              "copia_terminada": "2026-03-05T00:30:41",
                              "filas": [{"tabla": "DCitas", "antes": 48211, "despues": 48213}]},
                             {"nombre": "carpetas/Rx/a.jpg", "bytes": 3, "sha256": "0f" * 32},
                             {"nombre": "LEEME.txt", "bytes": 10, "sha256": "cd" * 32}]}
    dump = lambda v: json.dumps(v, ensure_ascii=False, indent=2).encode()
    return {
        "json_config": [dump(config), dump({"databases": None, "aviso_disco_pct": 1e3}), b"[]"],
        "json_status": [dump(ok), dump(running), dump(failed), b'{"STATUS":"ok","Status":"error"}'],
        "json_prueba": [dump(prueba), dump(dict(prueba, ok=False)), b'{"ok":"si"}'],
        "manifest": [dump(manifest), dump(dict(manifest, entradas=[])), dump(dict(manifest, formato=2))],
    }


def small_inputs():
    args = [["--servidor", "127.0.0.1,1433", "--carpeta=D:\\Copias", "--diarias", "0x1F"],
            ["-retencion=diarias:14,mensuales:12", "-aviso", "1_000", "-sin-tarea=false", "resto"],
            ["--incluir-carpeta", "C:\\A", "--incluir-carpeta=C:\\B", "--sin-carpetas", "--", "-x"],
            ["-h"], ["--mensuales=-0b101"], ["--diarias"]]
    retention = [b"diarias:7,mensuales:6\n" + bytes(range(0, 200, 3)), b"todo\n\x01\x02\x03\x04",
                 b" Diarias:14 , MENSUALES:12 \n" + random.Random(3).randbytes(120), b"diarias:1,mensuales:0\n\xff" * 9]
    spanish = ('"Nombre de host","Nombre de tarea","Hora próxima ejecución","Estado","Modo de inicio de sesión",'
               '"Última hora de ejecución","Último resultado","Autor","Tarea que se ejecutará"\r\n'
               '"RECEPCION","\\Copia Gesden","05/03/2026 2:00:00","Listo","Interactivo","N/D","0","INFOMED",'
               '""C:\\INFOMED\\backup.bat" "GELITE""\r\n'
               '"RECEPCION","\\Arcadel","N/D","Listo","Interactivo","N/D","0","x","C:\\ProgramData\\Arcadel\\arcadel.exe ahora"\r\n')
    english = ('\ufeff"HostName","TaskName","Next Run Time","Status","Task To Run"\n'
               '"PC","\\Nightly backup","N/A","Ready","robocopy D:\\ E:\\ /MIR"\n'
               '"PC","\\Multi\nline","N/A","Ready","cmd /c "copia, diaria""\r')
    names = ["GELITE.bak", "GDOC.BAK", "..\\fuera.bak", "carpetas/x.bak", "C:\\Windows\\x.bak", "GELITE.bak.txt",
             "LEEME.txt", "_db_1.bak", "GELITE\x00.bak", "a" * 64 + ".bak"]
    return {
        "options": [b"\x00".join(a.encode() for a in args_) for args_ in args],
        "retention": retention,
        # Quotes as schtasks writes them, not doubled; the last one with a field whose closing quote is
        # missing: a record that does not read.
        "task_csv": [spanish.encode(), english.encode(), b"a,b\r\n\r\nc",
                     spanish.replace('"\\Arcadel"', '"\\Copia "nueva""').encode(),
                     spanish.replace('arcadel.exe ahora"', 'arcadel.exe ahora').encode()],
        "entry_names": [n.encode() for n in names],
    }


def main():
    out = sys.argv[1]
    work = tempfile.mkdtemp(prefix="arcadel-seeds-")
    try:
        seeds = {}
        zips = archives(work)
        seeds["zip_reader"] = [data for _, data in zips]
        seeds["aes_entry"] = [data for _, data in zips]
        seeds.update(state_files())
        seeds.update(small_inputs())
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for target, inputs in seeds.items():
        d = os.path.join(out, target)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        for i, data in enumerate(inputs):
            with open(os.path.join(d, "seed-%02d" % i), "wb") as f:
                f.write(data)
    print("seeds: %s" % ", ".join("%s %d" % (t, len(v)) for t, v in sorted(seeds.items())))


if __name__ == "__main__":
    main()
