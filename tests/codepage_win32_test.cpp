#include <gtest/gtest.h>

#include "codepage.h"

using namespace arcadel;

TEST(CodePage, ToolOutputInTheOemCodePage) {
  // 0xA0 is "á" in the OEM code pages 850 (Spanish Windows) and 437.
  EXPECT_EQ(toolTextToUTF8("\"Tarea que se ejecutar\xA0\""), "\"Tarea que se ejecutará\"");
  EXPECT_EQ(toolTextToUTF8("ya en UTF-8: ejecutará"), "ya en UTF-8: ejecutará");
  EXPECT_EQ(toolTextToUTF8(""), "");
}
