#include <gtest/gtest.h>

#include "restore_drill.h"

using namespace arcadel;

TEST(RestoreTest, ScratchFileNames) {
  struct Case {
    size_t i;
    const char* typ;
    const char* want;
  } cases[] = {
      {0, "D", "GELITE_PRUEBA_COPIA_0.mdf"},
      {1, "L", "GELITE_PRUEBA_COPIA_1.ldf"},
      {2, "D", "GELITE_PRUEBA_COPIA_2.ndf"},
      {3, "F", "GELITE_PRUEBA_COPIA_3.ndf"},
      {0, "L", "GELITE_PRUEBA_COPIA_0.ldf"},
      {12, "L", "GELITE_PRUEBA_COPIA_12.ldf"},
  };
  for (const Case& c : cases) EXPECT_EQ(scratchFileName(c.i, c.typ), c.want) << c.i << " " << c.typ;
}

TEST(RestoreTest, OneMoveClausePerFile) {
  EXPECT_EQ(restoreStatement(0), "RESTORE DATABASE @p1 FROM DISK = @p2 WITH RECOVERY, CHECKSUM");
  EXPECT_EQ(restoreStatement(2),
            "RESTORE DATABASE @p1 FROM DISK = @p2 WITH RECOVERY, CHECKSUM, MOVE @p3 TO @p4, MOVE @p5 TO @p6");
  EXPECT_TRUE(restoreStatement(5).ends_with(", MOVE @p11 TO @p12"));
}
