/*
 * Checks the JSON text and the file handling of the configuration, the run status and the restore
 * test result. The StateJson tests compare rendered text with literals, so key order, indentation,
 * escaping and omitted keys are part of the format they hold, and several parse the text back. The
 * StateFiles tests that go through statusPath() or configPath() first point ProgramData into a
 * temporary folder, because both paths are derived from that variable. An Err tests true when the
 * call failed, so ASSERT_FALSE around a save or a read means that it must succeed.
 */
#include <gtest/gtest.h>

#include "fs.h"
#include "state.h"
#include "test_util.h"
#include "text.h"

using namespace arcadel;

TEST(StateDir, FromProgramData) {
  {
    // The inner block ends this setting before the next ScopedEnv is made, so the two never
    // overlap. Without the variable the directory is a fixed path that depends on the system.
    ScopedEnv env("ProgramData", nullptr);
    EXPECT_EQ(stateDir(), onWindows() ? "C:\\ProgramData\\Arcadel" : "/var/lib/Arcadel");
  }
  TempDir t;
  ScopedEnv env("ProgramData", t.path);
  EXPECT_EQ(stateDir(), joinPath(t.path, "Arcadel"));
  EXPECT_EQ(configPath(), joinPath(joinPath(t.path, "Arcadel"), "config.json"));
  EXPECT_EQ(statusPath(), joinPath(joinPath(t.path, "Arcadel"), "estado.json"));
}

TEST(StateJson, MarkerRecordHasOnlyItsThreeKeys) {
  // A default Status with two fields set: "verificada" is written even when false, while empty
  // texts, zero sizes and empty lists leave no key behind.
  Status s;
  s.At = "2026-03-05T00:30:02";
  s.Status = "en_curso";
  EXPECT_EQ(renderJson(toJson(s)),
            "{\n  \"at\": \"2026-03-05T00:30:02\",\n  \"status\": \"en_curso\",\n  \"verificada\": false\n}");
}

TEST(StateJson, FullStatusTextForm) {
  Status s;
  s.At = "2026-03-05T02:00:07";
  s.Status = "error";
  s.Error = "BACKUP GELITE (sql_3013): a<b & c>d \u2028";
  s.File = "D:\\Copias\\arcadel-20260305-0200.zip";
  // Larger than 32 bits can hold, so the size must stay a 64-bit integer all the way and print
  // every digit.
  s.RawBytes = 5000000000LL;
  s.ZipBytes = 1234;
  s.Seconds = 12.5;
  s.Verified = true;
  s.DestUsedPct = 73.41672;
  s.Warning = "· x";
  s.Deleted = {"arcadel-20260301-0030.zip"};
  s.Copies = 3;
  s.Databases = {{"GELITE", 5000000000LL, 0}};
  // The first folder skipped nothing and gets no "omitidos" key; the second skipped 2 and gets
  // one. A zero zip_bytes of a database is written all the same.
  s.Folders = {{"C:\\Rx", 2, 10, 0}, {"D:\\Viejo", 1, 5, 2}};
  EXPECT_EQ(
      renderJson(toJson(s)),
      "{\n"
      "  \"at\": \"2026-03-05T02:00:07\",\n"
      "  \"status\": \"error\",\n"
      "  \"error\": \"BACKUP GELITE (sql_3013): a\\u003cb \\u0026 c\\u003ed \\u2028\",\n"
      "  \"archivo\": \"D:\\\\Copias\\\\arcadel-20260305-0200.zip\",\n"
      "  \"bak_bytes\": 5000000000,\n"
      "  \"zip_bytes\": 1234,\n"
      "  \"segundos\": 12.5,\n"
      "  \"verificada\": true,\n"
      "  \"disco_usado_pct\": 73.41672,\n"
      "  \"aviso\": \"· x\",\n"
      "  \"borradas\": [\n    \"arcadel-20260301-0030.zip\"\n  ],\n"
      "  \"copias_guardadas\": 3,\n"
      "  \"bases\": [\n    {\n      \"nombre\": \"GELITE\",\n      \"bak_bytes\": 5000000000,\n"
      "      \"zip_bytes\": 0\n    }\n  ],\n"
      "  \"carpetas\": [\n    {\n      \"ruta\": \"C:\\\\Rx\",\n      \"archivos\": 2,\n      \"bytes\": 10\n    },\n"
      "    {\n      \"ruta\": \"D:\\\\Viejo\",\n      \"archivos\": 1,\n      \"bytes\": 5,\n      \"omitidos\": 2\n   "
      " }\n  ]\n"
      "}");
}

TEST(StateJson, ConfigKeysAndOmissions) {
  // Unset values are treated in two ways. Empty texts are written as empty strings and an empty
  // database list as null, but the service account, the folders, the pending password and NoTask
  // add no key until they are set.
  Config c;
  c.Server = "localhost\\INFOMED";
  c.Login = "copia_arcadel";
  c.WarnPct = 80;
  EXPECT_EQ(renderJson(toJson(c)),
            "{\n  \"sql_server\": \"localhost\\\\INFOMED\",\n  \"sql_login\": \"copia_arcadel\",\n"
            "  \"sql_password\": \"\",\n  \"databases\": null,\n  \"destino\": \"\",\n  \"temporal\": \"\",\n"
            "  \"retencion\": \"\",\n  \"aviso_disco_pct\": 80,\n  \"contrasena_copias\": \"\"\n}");
  c.Databases = {"GELITE", "Otra"};
  c.Folders = {"C:\\Rx"};
  c.ServiceAccount = "NT Service\\MSSQL$INFOMED";
  std::string text = renderJson(toJson(c));
  EXPECT_NE(text.find("\"databases\": [\n    \"GELITE\",\n    \"Otra\"\n  ],"), std::string::npos);
  EXPECT_NE(text.find("\"contrasena_copias\": \"\",\n  \"cuenta_servicio_sql\": \"NT Service\\\\MSSQL$INFOMED\",\n"
                      "  \"carpetas\": [\n    \"C:\\\\Rx\"\n  ]\n}"),
            std::string::npos);
  // The password of a setup that stopped half-way stands after the current one, and reads back.
  c.LoginPassword = "dpapi:QQ==";
  c.PendingLoginPassword = "dpapi:Qg==";
  text = renderJson(toJson(c));
  EXPECT_NE(text.find("\"sql_password\": \"dpapi:QQ==\",\n  \"sql_password_nueva\": \"dpapi:Qg==\",\n"),
            std::string::npos);
  JsonReader r;
  ASSERT_FALSE(parseJson(text, r));
  Config back;
  ASSERT_FALSE(fromJson(r, back));
  EXPECT_EQ(back.PendingLoginPassword, "dpapi:Qg==");
  EXPECT_FALSE(back.NoTask);
  // Setup told to make no task says so last; a configuration without the key has a task.
  c.NoTask = true;
  text = renderJson(toJson(c));
  EXPECT_TRUE(endsWith(text, "  ],\n  \"sin_tarea\": true\n}")) << text;
  // The reader and the Config are used a second time. NoTask was false in back just before, so
  // true can come only from the new text.
  ASSERT_FALSE(parseJson(text, r));
  ASSERT_FALSE(fromJson(r, back));
  EXPECT_TRUE(back.NoTask);
}

// The state directory is setup's to make, with its access list: a status
// written before it exists is an error and makes no folder.
TEST(StateFiles, SaveIntoTheStateDirectoryOnlyAndRoundTrips) {
  TempDir t;
  // Neither this folder nor the Arcadel folder below it exists yet, so a save that created its
  // parents would be noticed by the pathExists check.
  ScopedEnv env("ProgramData", t / "nueva");
  Status first;
  first.Status = "en_curso";
  EXPECT_TRUE(saveJSON(statusPath(), first));
  EXPECT_FALSE(pathExists(t / "nueva"));
  must(mkdirAll(stateDir()));
  Status s;
  s.At = "2026-03-05T02:00:07";
  s.Status = "ok";
  s.Error = "a<b";
  s.Seconds = 0.25;
  s.Databases = {{"GELITE", 10, 4}};
  s.Folders = {{"C:\\Rx", 2, 10, 1}};
  ASSERT_FALSE(saveJSON(statusPath(), s));
  // The save goes by way of this name, which FailedWriteLeavesPreviousFile blocks to make a save
  // fail. After a success nothing may remain under it.
  EXPECT_FALSE(pathExists(statusPath() + ".tmp"));
  Status back;
  ASSERT_FALSE(readStatus(back));
  EXPECT_EQ(back.At, s.At);
  EXPECT_EQ(back.Error, "a<b");
  EXPECT_EQ(back.Seconds, 0.25);
  ASSERT_EQ(back.Databases.size(), 1u);
  EXPECT_EQ(back.Databases[0].ZipBytes, 4);
  ASSERT_EQ(back.Folders.size(), 1u);
  EXPECT_EQ(back.Folders[0].Skipped, 1);
}

TEST(StateFiles, ReadingIgnoresCaseAndUnknownKeys) {
  TempDir t;
  ScopedEnv env("ProgramData", t.path);
  must(mkdirAll(stateDir()));
  // Three keys differ in case from the written form, one is unknown and holds a nested value that
  // must be skipped whole, and a null list reads as an empty one.
  ASSERT_FALSE(writeFile(configPath(),
                         "{\"SQL_SERVER\": \"srv\\\\X\", \"Databases\": [\"GELITE\"], \"AVISO_DISCO_PCT\": 90,"
                         " \"desconocida\": {\"a\": [1,2]}, \"Carpetas\": null}"));
  Config c;
  ASSERT_FALSE(loadConfig(c));
  EXPECT_EQ(c.Server, "srv\\X");
  EXPECT_EQ(c.Databases, std::vector<std::string>{"GELITE"});
  EXPECT_EQ(c.WarnPct, 90);
  EXPECT_TRUE(c.Folders.empty());
  EXPECT_FALSE(c.NoTask);
}

TEST(StateFiles, MissingAndDamagedConfig) {
  TempDir t;
  ScopedEnv env("ProgramData", t.path);
  Config c;
  EXPECT_EQ(
      loadConfig(c).text(),
      "Arcadel no está configurado en este ordenador: abre el instalador de Arcadel (o ejecuta «arcadel configurar»).");
  must(mkdirAll(stateDir()));
  // Cut off after the colon: the file exists, so the answer must be the parser's error and not the
  // advice to run the installer.
  must(writeFile(configPath(), "{\"sql_server\": "));
  Err e = loadConfig(c);
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("parse error"), std::string::npos) << e.text();
  // Valid JSON, but a number given as text is refused, not converted.
  must(writeFile(configPath(), "{\"aviso_disco_pct\": \"80\"}"));
  EXPECT_TRUE(loadConfig(c));
  Status s;
  EXPECT_TRUE(readStatus(s));  // missing
}

TEST(StateFiles, FailedWriteLeavesPreviousFile) {
  TempDir t;
  ScopedEnv env("ProgramData", t.path);
  must(mkdirAll(stateDir()));
  Status s;
  s.Status = "ok";
  ASSERT_FALSE(saveJSON(statusPath(), s));
  // A folder in the way of the temporary file makes the write fail.
  must(mkdirAll(statusPath() + ".tmp"));
  // The status now differs from the saved one, so reading "ok" back proves that the target was
  // left alone when its temporary file could not be written.
  s.Status = "error";
  EXPECT_TRUE(saveJSON(statusPath(), s));
  Status back;
  ASSERT_FALSE(readStatus(back));
  EXPECT_EQ(back.Status, "ok");
  // A state directory that cannot be created: an error, no crash.
  must(writeFile(t / "archivo", "x"));
  EXPECT_TRUE(saveJSON(joinPath(t / "archivo", "estado.json"), s));
}

TEST(StateJson, SqlExpressOnlyWhenTrue) {
  Status s;
  s.Status = "ok";
  EXPECT_EQ(renderJson(toJson(s)).find("sql_express"), std::string::npos);
  s.SqlExpress = true;
  std::string text = renderJson(toJson(s));
  EXPECT_TRUE(endsWith(text, ",\n  \"sql_express\": true\n}")) << text;
  JsonReader r;
  ASSERT_FALSE(parseJson(text, r));
  Status back;
  ASSERT_FALSE(fromJson(r, back));
  EXPECT_TRUE(back.SqlExpress);
}

TEST(StateFiles, RestoreResult) {
  TempDir t;
  std::string path = t / "prueba.json";
  RestoreResult r;
  // A missing file must be recognisable through isNotExist, because the status report treats "no
  // test yet" differently from a damaged record.
  Err e = readRestoreResult(path, r);
  EXPECT_TRUE(isNotExist(e)) << e.text();

  ASSERT_FALSE(writeFile(path,
                         "{\n  \"archivo\": \"D:\\\\Copias\\\\arcadel-20260305-0030.zip\",\n"
                         "  \"at\": \"2026-03-05T02:41:09+01:00\",\n  \"OK\": true\n}"));
  ASSERT_FALSE(readRestoreResult(path, r));
  EXPECT_EQ(r.File, "D:\\Copias\\arcadel-20260305-0030.zip");
  EXPECT_EQ(r.At, "2026-03-05T02:41:09+01:00");
  EXPECT_TRUE(r.Ok);

  struct Case {
    std::string text, error;
  };
  // A missing "ok" and a null one give the same error, so a record without a verdict is never read
  // as a failed test. Wrong types, a root that is no object and broken JSON are refused too; where
  // a case gives no error text, the failure itself is what counts.
  for (const Case& c : std::vector<Case>{
           {"{\"archivo\": \"x\", \"at\": \"y\"}", "falta \"ok\""},
           {"{\"archivo\": \"x\", \"at\": \"y\", \"ok\": null}", "falta \"ok\""},
           {"{\"at\": \"y\", \"ok\": false}", "falta \"archivo\""},
           {"{\"archivo\": 1, \"at\": \"y\", \"ok\": false}", ""},
           {"{\"archivo\": \"x\", \"at\": \"y\", \"ok\": \"sí\"}", ""},
           {"[]", ""},
           {"{roto", ""},
       }) {
    ASSERT_FALSE(writeFile(path, c.text));
    e = readRestoreResult(path, r);
    ASSERT_TRUE(e) << c.text;
    EXPECT_FALSE(isNotExist(e)) << c.text;
    EXPECT_EQ(sysCodeOf(e), 0) << c.text;  // damaged, not unreadable
    if (!c.error.empty()) {
      EXPECT_EQ(e.text(), c.error);
    }
  }
}
