#include <gtest/gtest.h>

#include "fs.h"
#include "json.h"
#include "recovery.h"
#include "recovery_record.h"
#include "retention.h"
#include "test_util.h"

using namespace arcadel;

TEST(Recovery, TimeThatTheManifestStates) {
  LocalTime t;
  ASSERT_TRUE(manifestTime("Arcadel 0.3.1\r\nFecha: 07/03/2026 00:30\r\nTipo: BACKUP\r\n", t));
  EXPECT_EQ((std::vector<int>{t.year, t.month, t.day, t.hour, t.minute}), (std::vector<int>{2026, 3, 7, 0, 30}));
  for (const char* text : {"Arcadel\r\nFecha: 31/02/2026 00:30\r\n", "Arcadel\r\nTipo: x\r\n",
                           "Arcadel\r\nOtra Fecha: 07/03/2026 00:30\r\n", ""})
    EXPECT_FALSE(manifestTime(text, t)) << text;
}

TEST(Recovery, FilesKeepTheirLivePlaces) {
  std::vector<file> backup = {{"GELITE", "D", 1}, {"GELITE_log", "L", 1}};
  std::vector<LiveFile> live = {{"GELITE_log", true, "D:\\SQL\\LOG\\GELITE_log.ldf"},
                                {"GELITE", false, "D:\\SQL\\DATA\\GELITE.mdf"}};
  auto places = placeFiles("GELITE", backup, live, "C:\\DATA\\", "C:\\LOG\\");
  ASSERT_EQ(places.size(), 2u);
  EXPECT_EQ(places[0].logical, "GELITE");
  EXPECT_EQ(places[0].physical, "D:\\SQL\\DATA\\GELITE.mdf");
  EXPECT_EQ(places[1].physical, "D:\\SQL\\LOG\\GELITE_log.ldf");
}

TEST(Recovery, RenamedLogicalFilesTakeTheLiveFilesOfTheirKind) {
  // A backup of the database before its files were renamed: the database
  // must stay on its own files, never on a second set beside them.
  std::vector<file> backup = {{"Gesden_Data", "D", 1}, {"Gesden_Log", "L", 1}, {"Extra", "D", 1}};
  std::vector<LiveFile> live = {{"GELITE", false, "C:\\INFOMED\\DATA\\GELITE.mdf"},
                                {"GELITE_log", true, "C:\\INFOMED\\DATA\\GELITE_log.ldf"}};
  auto places = placeFiles("GELITE", backup, live, "C:\\DEF\\", "C:\\DEF\\");
  EXPECT_EQ(places[0].physical, "C:\\INFOMED\\DATA\\GELITE.mdf");
  EXPECT_EQ(places[1].physical, "C:\\INFOMED\\DATA\\GELITE_log.ldf");
  // A file that has no live counterpart goes beside the live data files.
  EXPECT_EQ(places[2].physical, "C:\\INFOMED\\DATA\\GELITE_2.ndf");
}

TEST(Recovery, NewDatabaseGoesToTheDefaultFolders) {
  std::vector<file> backup = {{"GDOC", "D", 1}, {"GDOC_log", "L", 1}, {"GDOC2", "D", 1}};
  auto places = placeFiles("GDOC", backup, {}, "C:\\Program Files\\MSSQL\\DATA\\", "E:\\LOGS\\");
  EXPECT_EQ(places[0].physical, "C:\\Program Files\\MSSQL\\DATA\\GDOC.mdf");
  EXPECT_EQ(places[1].physical, "E:\\LOGS\\GDOC_log.ldf");
  EXPECT_EQ(places[2].physical, "C:\\Program Files\\MSSQL\\DATA\\GDOC_2.ndf");
  // Unknown folders leave the place empty: the caller refuses to guess.
  EXPECT_EQ(placeFiles("GDOC", backup, {}, "", "")[0].physical, "");
}

TEST(Recovery, RestoreReplacesOnlyADatabaseThatExists) {
  EXPECT_EQ(recoverStatement(2, true),
            "RESTORE DATABASE @p1 FROM DISK = @p2 WITH REPLACE, RECOVERY, CHECKSUM, MOVE @p3 TO @p4, MOVE @p5 TO @p6");
  // A new database: SQL Server refuses to put it over a file that is already there.
  EXPECT_EQ(recoverStatement(1, false),
            "RESTORE DATABASE @p1 FROM DISK = @p2 WITH RECOVERY, CHECKSUM, MOVE @p3 TO @p4");
}

// The numbers SQL Server sends with a RESTORE that failed: refused before it
// started (the database is as it was), or anything else (it may be part-way).
TEST(Recovery, RefusedRestoreToldFromOneThatStarted) {
  struct Case {
    std::vector<int> numbers;
    bool refused;
  } cases[] = {
      {{3101, 3013}, true},              // somebody is using it
      {{3013, 3101}, true},              // in whatever order the driver lists them
      {{3102, 3013}, true},              // from inside the database itself
      {{3142, 3119, 3013}, true},        // a file in the way: found while planning
      {{5133, 3156, 3119, 3013}, true},  // no such folder
      {{1834, 3156, 3119, 3013}, true},  // a file of another database
      {{3110, 3013}, true},
      {{3154, 3013}, true},
      {{3159, 3013}, true},
      {{3187, 3013}, true},
      {{3201, 3013}, true},   // the backup cannot be opened
      {{3241, 3013}, false},  // damage found while reading it
      {{3183, 3013}, false},
      {{3013}, false},
      {{}, false},  // a cancellation, a lost connection: no number
  };
  for (const Case& c : cases) {
    std::string shown;
    for (int n : c.numbers) shown += std::to_string(n) + " ";
    EXPECT_EQ(refusedBeforeStart(c.numbers), c.refused) << shown;
  }
}

TEST(Recovery, SystemDatabasesAreNeverRecovered) {
  for (const char* name : {"master", "MSDB", "model", "tempdb", "GELITE_PRUEBA_COPIA"})
    EXPECT_TRUE(systemDatabase(name)) << name;
  for (const char* name : {"GELITE", "GDOC", "masterdata"}) EXPECT_FALSE(systemDatabase(name)) << name;
}

TEST(Recovery, RecordReadsBackAsWritten) {
  TempDir t;
  RecoveryRecord rec;
  rec.At = "2026-03-05T10:12:40";
  rec.File = "E:\\arcadel-20260304-0030.zip";
  rec.ArchiveTime = "2026-03-04T00:30:00";
  rec.Result = recoveryUnfinished;
  rec.Before = "C:\\ProgramData\\Arcadel\\copias\\arcadel-antes-de-recuperar-20260305-1010.zip";
  rec.Databases = {{"GELITE", databaseRecovered}, {"GDOC", databasePartWay}};
  std::string path = t / "recuperacion.json";
  ASSERT_FALSE(writeFile(path, renderJson(toJson(rec))));
  RecoveryRecord back;
  ASSERT_FALSE(readRecoveryRecord(path, back));
  EXPECT_EQ(back.At, rec.At);
  EXPECT_EQ(back.File, rec.File);
  EXPECT_EQ(back.ArchiveTime, rec.ArchiveTime);
  EXPECT_EQ(back.Result, rec.Result);
  EXPECT_EQ(back.Before, rec.Before);
  ASSERT_EQ(back.Databases.size(), 2u);
  EXPECT_EQ(back.Databases[1].Name, "GDOC");
  EXPECT_EQ(back.Databases[1].State, databasePartWay);
  // Without its result (or its time, or its archive) a record says nothing.
  ASSERT_FALSE(writeFile(path, "{\"at\": \"2026-03-05T10:12:40\", \"archivo\": \"x.zip\"}"));
  EXPECT_TRUE(readRecoveryRecord(path, back));
  ASSERT_FALSE(writeFile(path, "[]"));
  EXPECT_TRUE(readRecoveryRecord(path, back));
  EXPECT_TRUE(isNotExist(readRecoveryRecord(t / "no-existe.json", back)));
}
