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
      {1000, 200, 80,
       "el disco de las copias está al 80% (aviso desde el 80%): libera espacio o cambia la retención"},
      {1000, 200, 0,
       "el disco de las copias está al 80% (aviso desde el 80%): libera espacio o cambia la retención"},
      {1000, 200, -5,
       "el disco de las copias está al 80% (aviso desde el 80%): libera espacio o cambia la retención"},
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
  EXPECT_FALSE(nearExpressLimit(8589934592));  // exactly 80 % of 10 GB
  EXPECT_TRUE(nearExpressLimit(8589934593));
  EXPECT_FALSE(nearExpressLimit(0));
  EXPECT_EQ(expressWarning("GELITE", 9234000000),
            "GELITE ocupa 8.6 GB de los 10 GB que admite SQL Server Express: avisad a vuestro técnico.");
  EXPECT_EQ(expressWarning("GDOC", 10737418240),
            "GDOC ocupa 10.0 GB de los 10 GB que admite SQL Server Express: avisad a vuestro técnico.");

  const std::vector<DBSize> dbs = {{"GELITE", 9234000000, 1}, {"GDOC", 8589934592, 1}, {"GRADIO", 10737418240, 1}};
  EXPECT_EQ(expressWarnings(expressEngineEdition, dbs),
            (std::vector<std::string>{expressWarning("GELITE", 9234000000), expressWarning("GRADIO", 10737418240)}));
  for (int64_t other : {0, 2, 3, 5, 8})  // unknown, Standard, Enterprise, Azure: no such limit
    EXPECT_TRUE(expressWarnings(other, dbs).empty()) << other;
}
