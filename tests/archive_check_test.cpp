#include <gtest/gtest.h>

#include <map>

#include "archive_check.h"
#include "archive_names.h"
#include "archive_util.h"
#include "crypto.h"
#include "program.h"
#include "test_util.h"

using namespace arcadel;

namespace {

const std::string password = "clave ñ";

std::vector<std::string> listNames(const std::string& dir) {
  std::vector<DirEntry> entries;
  must(listDir(dir, entries));
  std::vector<std::string> names;
  for (const DirEntry& d : entries) names.push_back(d.name);
  return names;
}

}  // namespace

TEST(ArchiveCheck, Manifest) {
  Status st;
  st.Databases = {{"GELITE", 1610612736, 400000000}, {"GDATOS", 2048, 100}};
  st.Folders = {{"C:\\Imagenes\\Rx", 12, 345678, 1}};
  LocalTime t;
  ASSERT_TRUE(makeLocalTime(2026, 3, 5, 0, 30, 59, t));
  EXPECT_EQ(manifest(st, t),
            "Arcadel 0.3.1\r\n"
            "Fecha: 05/03/2026 00:30\r\n"
            "Tipo: BACKUP DATABASE ... WITH COPY_ONLY, CHECKSUM (no afecta a otras copias)\r\n"
            "\r\n"
            "GELITE.bak  1610612736 bytes\r\n"
            "GDATOS.bak  2048 bytes\r\n"
            "carpeta C:\\Imagenes\\Rx: 12 archivos, 345678 bytes\r\n"
            "\r\n"
            "arcadel-manifiesto.json es la lista cifrada de lo que lleva esta copia, con la que Arcadel comprueba "
            "que nadie ha cambiado, quitado ni renombrado nada dentro.\r\n"
            "\r\n"
            "Para devolver estas bases a Gesden (tras una avería, o en un ordenador nuevo con SQL Server):\r\n"
            "- Con Arcadel: en una consola de administrador, «arcadel recuperar --archivo <este .zip>».\r\n"
            "  Pide la contraseña de las copias y una confirmación, y guarda antes lo que haya en SQL Server.\r\n"
            "- A mano: abre este .zip con 7-Zip y la contraseña de las copias y saca los .bak. En SQL Server\r\n"
            "  Management Studio, para cada uno: Bases de datos > Restaurar base de datos > Dispositivo >\r\n"
            "  el .bak > en Opciones, «Sobrescribir la base de datos existente» > Aceptar.\r\n"
            "Si no sabes hacerlo, pide ayuda a tu técnico.\r\n");
}

TEST(ArchiveCheck, MoveFileOnOneVolumeRenames) {
  TempDir t;
  ASSERT_FALSE(mkdirAll(t / "staging"));
  ASSERT_FALSE(mkdirAll(t / "dest"));
  ASSERT_FALSE(writeFile(t / "staging/a.zip.partial", "nuevo"));
  ASSERT_FALSE(writeFile(t / "dest/a.zip", "viejo"));
  ASSERT_FALSE(moveFile(t / "staging/a.zip.partial", t / "dest/a.zip"));
  std::string got;
  ASSERT_FALSE(readFile(t / "dest/a.zip", got));
  EXPECT_EQ(got, "nuevo");
  EXPECT_FALSE(pathExists(t / "staging/a.zip.partial"));
  EXPECT_EQ(listNames(t / "dest"), std::vector<std::string>{"a.zip"});
}

TEST(ArchiveCheck, MoveFileAcrossVolumesCopies) {
  // /dev/shm is a memory file system: a rename into the build's temporary folder fails.
  if (onWindows() || !pathExists("/dev/shm")) GTEST_SKIP() << "no second file system";
  File f;
  std::string src;
  ASSERT_FALSE(createTempFile("/dev/shm", "arcadel-move-*.partial", f, src));
  std::string data = sampleData(3 * 1048576 + 5, 9);
  ASSERT_FALSE(f.write(data));
  ASSERT_FALSE(f.close());
  TempDir t;
  ASSERT_FALSE(writeFile(t / "a.zip", "viejo"));
  Err err = moveFile(src, t / "a.zip");
  std::string got;
  bool srcLeft = pathExists(src);
  must(removeFile(src));
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(srcLeft);  // the caller deletes the source after a copy
  ASSERT_FALSE(readFile(t / "a.zip", got));
  EXPECT_TRUE(got == data);
  EXPECT_EQ(listNames(t.path), std::vector<std::string>{"a.zip"});

  // A destination folder that does not exist: nothing under either name.
  ASSERT_FALSE(createTempFile("/dev/shm", "arcadel-move-*.partial", f, src));
  must(f.close());
  err = moveFile(src, t / "falta/a.zip");
  must(removeFile(src));
  EXPECT_TRUE(isNotExist(err)) << err.text();
  EXPECT_FALSE(pathExists(t / "falta"));
}

TEST(ArchiveCheck, MoveFileOfAMissingSource) {
  TempDir t;
  Err err = moveFile(t / "no-existe", t / "a.zip");
  EXPECT_TRUE(isNotExist(err)) << err.text();
  EXPECT_TRUE(listNames(t.path).empty());
}

TEST(ArchiveCheck, VerifyZip) {
  TempDir t;
  const std::vector<TestEntry> sound = {{"GELITE.bak", sampleData(200000, 5)},
                                        {"Otra.bak", "x"},
                                        {"carpetas/Rx/a.jpg", "jpg"},
                                        {"carpetas/Rx/vacío.txt", ""},
                                        {"LEEME.txt", "Arcadel 0.3.1\r\n"}};
  auto without = [&](const std::string& name) {
    std::vector<TestEntry> v;
    for (const TestEntry& e : sound)
      if (e.name != name) v.push_back(e);
    return v;
  };
  auto with = [&](const TestEntry& extra) {
    std::vector<TestEntry> v = sound;
    v.insert(v.begin() + 2, extra);
    return v;
  };
  struct Case {
    const char* what;
    std::vector<TestEntry> entries;
    std::vector<std::string> dbs, extra;
    std::string pw, want;
  } cases[] = {
      {"sound", sound, {"GELITE", "Otra"}, {"carpetas/Rx/a.jpg", "carpetas/Rx/vacío.txt"}, password, ""},
      {"no databases at all", without("GELITE.bak"), {}, {}, password, ""},
      {"wrong password", sound, {"GELITE"}, {}, "otra", "GELITE.bak: contraseña incorrecta"},
      {"one database missing", sound, {"GELITE", "Falta", "Otra"}, {}, password, "faltan bases en la copia: Falta"},
      {"two missing",
       without("Otra.bak"),
       {"Falta", "GELITE", "Otra"},
       {},
       password,
       "faltan bases en la copia: Falta, Otra"},
      {"no manifest", without("LEEME.txt"), {"GELITE"}, {}, password, "falta LEEME.txt"},
      {"folder file missing",
       sound,
       {},
       {"carpetas/Rx/a.jpg", "carpetas/Rx/b.jpg", "carpetas/Rx/c.jpg"},
       password,
       "falta en la copia: carpetas/Rx/b.jpg"},
      {"empty .bak in a folder",
       with({"carpetas/Rx/vieja.bak", ""}),
       {},
       {},
       password,
       "carpetas/Rx/vieja.bak está vacío"},
      {"empty database", with({"Vacía.bak", ""}), {}, {}, password, "Vacía.bak está vacío"},
  };
  for (const Case& c : cases) {
    std::string path = t / "v.zip";
    ASSERT_FALSE(writeArchive(path, c.entries, password, t.path)) << c.what;
    Err err = verifyZip(path, c.pw, c.dbs, c.extra);
    EXPECT_EQ(err.text(), c.want) << c.what;
    if (c.pw != password) {
      EXPECT_TRUE(isError(err, ErrBadPassword));
    }
  }
}

TEST(ArchiveCheck, VerifyZipFindsDamageAndWrongSizes) {
  TempDir t;
  std::string path = t / "v.zip";
  ASSERT_FALSE(writeArchive(path, {{"GELITE.bak", sampleData(100000, 6)}, {"LEEME.txt", "x"}}, password, t.path));
  std::string b;
  ASSERT_FALSE(readFile(path, b));
  b[2000] ^= 0x04;  // inside GELITE.bak's encrypted data
  ASSERT_FALSE(writeFile(path, b));
  Err err = verifyZip(path, password, {"GELITE"}, {});
  EXPECT_EQ(err.text().rfind("GELITE.bak: ", 0), 0u) << err.text();

  // An entry that decodes to fewer bytes than its header says.
  ASSERT_FALSE(writeDeflated(path, "LEEME.txt", rawDeflate("hola"), 5, password));
  EXPECT_EQ(verifyZip(path, password, {}, {}).text(), "LEEME.txt: 4 bytes, se esperaban 5");

  EXPECT_TRUE(isNotExist(verifyZip(t / "no-existe.zip", password, {}, {})));
  ASSERT_FALSE(writeFile(path, "esto no es un zip, aunque sea lo bastante largo"));
  EXPECT_TRUE(verifyZip(path, password, {}, {}));
}

namespace {

// The list of contents of entries, as the nightly run writes it.
ArchiveManifest listOf(const std::vector<TestEntry>& entries) {
  ArchiveManifest m;
  m.program = "Arcadel 0.3.1";
  m.archive = "arcadel-20260305-0030.zip";
  m.created = "2026-03-05T00:30:14";
  for (const TestEntry& e : entries) {
    ManifestEntry l{e.name, int64_t(e.data.size()), "", "", "", {}};
    must(sha256Hex(e.data, l.sha256));
    m.entries.push_back(l);
  }
  return m;
}

}  // namespace

// The recovery decrypts its backups in the same read that authenticates the
// whole archive: each entry is read once, by the caller when it takes it,
// and what the caller read is held against the list like the rest.
TEST(ArchiveCheck, EveryEntryReadOnceSomeByTheCaller) {
  TempDir t;
  const std::string gelite = sampleData(300000, 8);
  std::vector<TestEntry> entries = {
      {"GELITE.bak", gelite}, {"GDOC.bak", sampleData(70000, 9)}, {"LEEME.txt", "Arcadel\r\n"}};
  const ArchiveManifest m = listOf(entries);
  entries.push_back({manifestEntryName, manifestJson(m)});
  const std::string path = t / "a.zip";
  ASSERT_FALSE(writeArchive(path, entries, password, t.path));
  ZipReader zr;
  ASSERT_FALSE(openZip(path, zr));

  // The caller takes GELITE.bak; sha256 and size are what it reports.
  std::map<std::string, int> offered;
  std::string plain, reportedSha;
  int64_t extra = 0;
  OwnRead own = [&](const ZipEntry& e, EntryRead& read, bool& taken) {
    offered[e.name]++;
    taken = e.name == "GELITE.bak";
    if (!taken) return Err{};
    plain.clear();
    Sink keep = [&](const char* p, size_t n) {
      plain.append(p, n);
      return Err{};
    };
    if (Err err = ExtractEncrypted(zr, e, password, keep, read.size)) return err;
    read.size += extra;
    if (Err err = sha256Hex(plain, read.sha256)) return err;
    if (!reportedSha.empty()) read.sha256 = reportedSha;
    return Err{};
  };
  ArchiveRead read;
  ASSERT_FALSE(readEveryEntry(zr, password, own, read));
  EXPECT_EQ(offered, (std::map<std::string, int>{{"GELITE.bak", 1}, {"GDOC.bak", 1}, {"LEEME.txt", 1}}));
  EXPECT_EQ(plain, gelite);
  ASSERT_EQ(read.entries.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(read.entries[i].name, m.entries[i].name);
    EXPECT_EQ(read.entries[i].sha256, m.entries[i].sha256) << m.entries[i].name;
  }
  EXPECT_TRUE(read.hasManifest);

  // A list read already is taken as given, not decrypted again.
  ArchiveManifest given = m;
  given.archive = "leída-antes.zip";
  ASSERT_FALSE(readEveryEntry(zr, password, own, read, &given));
  EXPECT_EQ(read.manifest.archive, "leída-antes.zip");

  // What the caller read is held against the list: another digest, another size.
  reportedSha = std::string(64, 'f');
  Err err = readEveryEntry(zr, password, own, read);
  EXPECT_TRUE(isError(err, errNotAsWritten)) << err.text();
  reportedSha.clear();
  extra = -1;
  EXPECT_EQ(readEveryEntry(zr, password, own, read).text(), "GELITE.bak: 299999 bytes, se esperaban 300000");
  extra = 0;

  // An entry the caller leaves is still authenticated: GDOC.bak's code broken.
  std::string b;
  ASSERT_FALSE(readFile(path, b));
  b[zr.entries[2].offset - 1] ^= 0x01;
  ASSERT_FALSE(writeFile(path, b));
  ZipReader damaged;
  ASSERT_FALSE(openZip(path, damaged));
  err = readEveryEntry(damaged, password, {}, read);
  EXPECT_EQ(err.text().rfind("GDOC.bak: ", 0), 0u) << err.text();

  // An error of the caller's stops the read there.
  offered.clear();
  OwnRead failing = [&](const ZipEntry& e, EntryRead&, bool& taken) {
    offered[e.name]++;
    taken = true;
    return newError("la carpeta temporal está llena");
  };
  EXPECT_EQ(readEveryEntry(zr, password, failing, read).text(), "la carpeta temporal está llena");
  EXPECT_EQ(offered, (std::map<std::string, int>{{"GELITE.bak", 1}}));
}

TEST(ArchiveCheck, CleanStagingRemovesOnlyLeftovers) {
  TempDir t;
  for (const char* f : {"GELITE-20260305-0030.bak", "arcadel-20260305-0030.zip.partial", "deflate-12345.tmp",
                        "small-99.tmp", "X.BAK", "copia.PARTIAL", "Deflate-1.tmp", "notas.txt", "bak"})
    ASSERT_FALSE(writeFile(t / f, "x"));
  ASSERT_FALSE(mkdirAll(t / "carpeta.bak"));
  std::vector<std::string> logged;
  Writer saved = logw;
  logw = [&](std::string_view line) { logged.emplace_back(line); };
  cleanStaging(t.path);
  cleanStaging(t / "no-existe");
  logw = saved;
  EXPECT_EQ(listNames(t.path),
            (std::vector<std::string>{"Deflate-1.tmp", "X.BAK", "bak", "carpeta.bak", "copia.PARTIAL", "notas.txt"}));
  std::vector<std::string> want = {"GELITE-20260305-0030.bak", "arcadel-20260305-0030.zip.partial", "deflate-12345.tmp",
                                   "small-99.tmp"};
  ASSERT_EQ(logged.size(), want.size());
  for (size_t i = 0; i < want.size(); i++)  // after the time stamp and its blank
    EXPECT_EQ(logged[i].substr(20), "  borrado resto de una copia interrumpida: " + want[i] + "\n");
}

TEST(ArchiveCheck, DiskUsage) {
  TempDir t;
  uint64_t total = 0, freeBytes = 0;
  ASSERT_FALSE(diskUsage(t.path, total, freeBytes));
  EXPECT_GT(total, 0u);
  EXPECT_LE(freeBytes, total);
  EXPECT_GT(freeBytes, 0u);
  Err err = diskUsage(t / "no/existe", total, freeBytes);
  EXPECT_TRUE(err);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(freeBytes, 0u);
}
