#include <gtest/gtest.h>

#include "warnings.h"
#include "text.h"

using namespace arcadel;

TEST(Warnings, DiskWarningThreshold) {
  struct Case {
    uint64_t total, freeBytes;
    int64_t warnPct;
    std::string warning;
  } cases[] = {
      {1000, 204, 80, ""},  // 79.6 %
      {1000, 200, 80, "el disco de las copias está al 80% (aviso desde el 80%): libera espacio o cambia la retención"},
      {1000, 200, 0, "el disco de las copias está al 80% (aviso desde el 80%): libera espacio o cambia la retención"},
      {1000, 200, -5, "el disco de las copias está al 80% (aviso desde el 80%): libera espacio o cambia la retención"},
      {1000, 100, 95, ""},
      {1000, 40, 95, "el disco de las copias está al 96% (aviso desde el 95%): libera espacio o cambia la retención"},
  };
  for (const auto& c : cases) {
    double used = -1;
    EXPECT_EQ(diskWarning(c.total, c.freeBytes, c.warnPct, used), c.warning) << c.freeBytes << " " << c.warnPct;
    EXPECT_DOUBLE_EQ(used, double(c.total - c.freeBytes) * 100.0 / double(c.total));
  }
}

TEST(Warnings, WarningsJoinedOnlyBetweenParts) {
  struct Case {
    std::vector<std::string> parts;
    std::string warning;
  };
  for (const Case& c : std::vector<Case>{
           {{"a"}, "a"},
           {{" · a"}, "a"},  // a separator before the first part is dropped, not kept alone
           {{"a", " · b", "c"}, "a · b · c"},
           {{"", "a", "  ", "·"}, "a"},  // nothing to add adds no separator
       }) {
    Status st;
    for (const std::string& p : c.parts) appendWarning(st, p);
    EXPECT_EQ(st.Warning, c.warning) << join(c.parts, "|");
  }
}

TEST(Warnings, ThresholdOfTheDiskWarning) {
  EXPECT_EQ(diskWarnThreshold(0), 80);
  EXPECT_EQ(diskWarnThreshold(-5), 80);
  EXPECT_EQ(diskWarnThreshold(1), 1);
  EXPECT_EQ(diskWarnThreshold(95), 95);
}

TEST(Warnings, ExpressSizeLimit) {
  const int64_t ten = usualExpressLimitBytes, four = int64_t(4) << 30;
  EXPECT_FALSE(nearExpressLimit(8589934592, ten));  // exactly 80 % of 10 GB
  EXPECT_TRUE(nearExpressLimit(8589934593, ten));
  EXPECT_FALSE(nearExpressLimit(0, ten));
  EXPECT_TRUE(nearExpressLimit(3500000000, four));  // SQL Server 2008: 4 GB
  EXPECT_EQ(expressWarning("GELITE", 9234000000, ten),
            "GELITE ocupa 8.6 GB de los 10 GB que admite SQL Server Express: avisa a tu técnico.");
  EXPECT_EQ(expressWarning("GDOC", 3500000000, four),
            "GDOC ocupa 3.3 GB de los 4 GB que admite SQL Server Express: avisa a tu técnico.");

  // The data files count when they were measured (not the log, not the backup).
  const std::vector<DBSize> dbs = {{"GELITE", 9234000000, 1, 0},
                                   {"GDOC", 8589934592, 1, 0},
                                   {"GRADIO", 10737418240, 1, 0},
                                   {"GFOTO", 9900000000, 1, 2000000000}};
  EXPECT_EQ(expressWarnings(expressEngineEdition, dbs, ten),
            (std::vector<std::string>{expressWarning("GELITE", 9234000000, ten),
                                      expressWarning("GRADIO", 10737418240, ten)}));
  for (int64_t other : {0, 2, 3, 5, 8})  // unknown, Standard, Enterprise, Azure: no such limit
    EXPECT_TRUE(expressWarnings(other, dbs, ten).empty()) << other;
}
