#include <gtest/gtest.h>

#include "backup.h"

using namespace arcadel;

TEST(Backup, DiskWarningThreshold) {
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

TEST(Backup, ProgressLabels) {
  EXPECT_EQ(ofN("Copiando Gesden", 1, 3), "Copiando Gesden (1 de 3)");
}
