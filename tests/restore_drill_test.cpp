#include <gtest/gtest.h>

#include "restore_drill.h"

using namespace arcadel;

TEST(RestoreTest, ScratchFileNames) {
  struct Case {
    size_t i;
    const char* typ;
    const char* want;
  } cases[] = {
      {0, "D", "GELITE_PRUEBA_COPIA_0.mdf"}, {1, "L", "GELITE_PRUEBA_COPIA_1.ldf"},
      {2, "D", "GELITE_PRUEBA_COPIA_2.ndf"}, {3, "F", "GELITE_PRUEBA_COPIA_3.ndf"},
      {0, "L", "GELITE_PRUEBA_COPIA_0.ldf"}, {12, "L", "GELITE_PRUEBA_COPIA_12.ldf"},
  };
  for (const Case& c : cases) EXPECT_EQ(scratchFileName(c.i, c.typ), c.want) << c.i << " " << c.typ;
}

TEST(RestoreTest, OneMoveClausePerFile) {
  EXPECT_EQ(restoreStatement(0), "RESTORE DATABASE @p1 FROM DISK = @p2 WITH RECOVERY, CHECKSUM");
  EXPECT_EQ(restoreStatement(2),
            "RESTORE DATABASE @p1 FROM DISK = @p2 WITH RECOVERY, CHECKSUM, MOVE @p3 TO @p4, MOVE @p5 TO @p6");
  EXPECT_TRUE(restoreStatement(5).ends_with(", MOVE @p11 TO @p12"));
}

// What decides a table's line: the rows counted around the backup when the
// night has them, else the live table with what SQL Server knows of it.
TEST(RestoreTest, RowVerdicts) {
  TableRows counted{"DCitas", 48211, 48221};
  struct Case {
    RowCheck got, want;
    bool fails;
  } cases[] = {
      {compareWithCount(true, 48215, 48230, counted), RowCheck::ChangedSince, false},
      {compareWithCount(true, 48221, 48221, counted), RowCheck::Same, false},
      {compareWithCount(true, 9, 48230, counted), RowCheck::NotAsCounted, true},
      {compareWithCount(true, 48222, 48222, counted), RowCheck::NotAsCounted, true},  // more than was ever there
      {compareWithCount(false, 0, 48230, counted), RowCheck::Unreadable, true},
      {compareRows(true, 10, 12, LiveChange::Since), RowCheck::ChangedSince, false},
      {compareRows(true, 10, 12, LiveChange::NotSince), RowCheck::Different, true},
      {compareRows(true, 10, 12, LiveChange::Unknown), RowCheck::NoEvidence, false},
      {compareRows(true, 0, 12, LiveChange::Unknown), RowCheck::CopyEmpty, true},
      {compareRows(true, 12, 12, LiveChange::NotSince), RowCheck::Same, false},
      {compareRows(false, 12, 12, LiveChange::Since), RowCheck::Unreadable, true},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    EXPECT_EQ(int(cases[i].got), int(cases[i].want)) << i;
    EXPECT_EQ(failsTest(cases[i].got), cases[i].fails) << i;
  }
  EXPECT_EQ(rowCheckMark(RowCheck::NotAsCounted), "DISTINTO de lo que tenía al copiarse");
}
