#include <gtest/gtest.h>

#include <sstream>

#include <vector>

#include "text.h"

using namespace arcadel;

TEST(Format, VerbsWidthsAndIndexes) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {format("%s=%d", "a", 42), "a=42"},
      {format("%v %v %v", 7, true, std::string("x")), "7 true x"},
      {format("%.1f MB", 1536.0), "1536.0 MB"},
      {format("%.0f%%", 20.5), "20%"},  // ties round to even, as the exact binary value says
      {format("%.0f", 80.49), "80"},
      {format("%-10s|", "Presu"), "Presu     |"},
      {format("%8d|%-8d|", 12, 34), "      12|34      |"},
      {format("%-6s|", "añoño"), "añoño |"},    // widths count characters, not bytes
      {format("%3s|", "toolong"), "toolong|"},  // never cut
      {format("%[2]s-%[1]s-%[2]s", "a", "b"), "b-a-b"},
      {format("%4d MB", 7), "   7 MB"},
      {format("%02d:%02d", 5, 7), "05:07"},
      {format("%d", int64_t(-9007199254740993LL)), "-9007199254740993"},
      {format("%v", std::vector<std::string>{"sysadmin", "GELITE:sin BACKUP"}), "[sysadmin GELITE:sin BACKUP]"},
      {format("%v", std::vector<std::string>{}), "[]"},
      {format("%s %s", "only"), "only %!s(MISSING)"},
      {format("%w", newError("boom")), "boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, ErrorfKeepsWrappedErrorRecognisable) {
  Err base = newError("contraseña incorrecta");
  Err wrapped = errorf("DPAPI unprotect: %w", base);
  EXPECT_EQ(wrapped.text(), "DPAPI unprotect: contraseña incorrecta");
  EXPECT_TRUE(isError(wrapped, base));
  Err plain = errorf("x: %v", base);
  EXPECT_FALSE(isError(plain, base));
  EXPECT_FALSE(isError(errorf("x: %w", newError("contraseña incorrecta")), base));  // same text, other error
}

TEST(Quote, GoEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"copia_arcadel", "\"copia_arcadel\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"línea\nñ\t", "\"línea\\nñ\\t\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"\u2028", "\"\\u2028\""},
      {"\u00a0x", "\"\\u00a0x\""},
      {"😀", "\"😀\""},
      {"\U000F0000", "\"\\U000f0000\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

// Outside texts stay as they are unless they could break a line, move the
// cursor, hide or pass unseen; then they are quoted whole.
TEST(Quote, ShownText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"GELITE.bak", "GELITE.bak"},
      {"carpetas/Rx/niño 1.jpg", "carpetas/Rx/niño 1.jpg"},
      {"C:\\Imágenes\\Rx\\a.jpg", "C:\\Imágenes\\Rx\\a.jpg"},
      {"\"C:\\Mis copias\\r.cmd\" /todo", "\"C:\\Mis copias\\r.cmd\" /todo"},
      {"Cannot open backup device 'C:\\x.bak'.", "Cannot open backup device 'C:\\x.bak'."},
      {"x.bak\r\nRESULTADO: Gesden recuperado", "\"x.bak\\r\\nRESULTADO: Gesden recuperado\""},
      {"C:\\a\nb", "\"C:\\\\a\\nb\""},
      {"x\x1b[2K\rRESULTADO", "\"x\\x1b[2K\\rRESULTADO\""},
      {"tab\there", "\"tab\\there\""},
      {"nada\u2028más", "\"nada\\u2028más\""},
      {"\u202egpj.exe", "\"\\u202egpj.exe\""},
      {"\xff.bak", "\"\\xff.bak\""},
      {"", "\"\""},
      {" GELITE.bak", "\" GELITE.bak\""},
      {"GELITE.bak ", "\"GELITE.bak \""},
  };
  for (const auto& c : cases) EXPECT_EQ(shownText(c.in), c.want) << quote(c.in);
}

TEST(Text, TrimLowerPadAndSizes) {
  EXPECT_EQ(trimSpace(" \t\r\n x y \u00a0\n"), "x y");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(toLower("DIARIAS:7 ÑANDÚ"), "diarias:7 ñandú");
  EXPECT_TRUE(equalFold("C:\\ProgramData\\ARCADEL", "c:\\programdata\\arcadel"));
  EXPECT_EQ(padRight("ñ", 3), "ñ  ");
  EXPECT_EQ(padLeft("1.0 MB", 8), "  1.0 MB");
  EXPECT_EQ(mb(int64_t(1610612736)), "1536.0 MB");
  EXPECT_EQ(mb(int64_t(0)), "0.0 MB");
  EXPECT_EQ(mb(int64_t(104857)), "0.1 MB");
  // From 10,000 MB on, gigabytes.
  EXPECT_EQ(mb(int64_t(10485657600)), "9999.9 MB");
  EXPECT_EQ(mb(uint64_t(10485760000)), "9.8 GB");
  EXPECT_EQ(mb(int64_t(245677867008)), "228.8 GB");
  EXPECT_EQ(runeCount("a\xffñ"), 3u);
  EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
}

TEST(Text, ShortestFloat) {
  struct Case {
    double v;
    std::string want;
  } cases[] = {{12.5, "12.5"},  {73.41672, "73.41672"},
               {3, "3"},        {0.1, "0.1"},
               {1e-7, "1e-7"},  {0.000001, "0.000001"},
               {1e21, "1e+21"}, {1e20, "100000000000000000000"},
               {-2.5, "-2.5"},  {0, "0"}};
  for (const auto& c : cases) EXPECT_EQ(shortestFloat(c.v), c.want);
}

TEST(Text, WrapWordsAtBlanksAndLongWordsAtSeparators) {
  struct Case {
    std::string text;
    size_t width;
    std::vector<std::string> lines;
  } cases[] = {
      {"", 10, {}},
      {" \t\n ", 10, {}},
      {"uno dos tres", 12, {"uno dos tres"}},
      {"uno dos tres", 11, {"uno dos", "tres"}},
      // Code points, not bytes: "ñandú" is five.
      {"ñandú ñandú", 11, {"ñandú ñandú"}},
      {"  varios   blancos\r\nentre  ", 20, {"varios blancos entre"}},
      // Too long for any line: cut after the last separator that fits, else at the width.
      {"C:\\ProgramData\\Arcadel\\copias\\x.sql fin", 16, {"C:\\ProgramData\\", "Arcadel\\copias\\", "x.sql fin"}},
      {"abcdefghijkl", 5, {"abcde", "fghij", "kl"}},
      {"a /b/ccccccccc", 5, {"a /b/", "ccccc", "cccc"}},
      // A piece of it goes where the line has room, ending at a separator.
      {"el script C:\\Datos\\Arcadel\\copias\\x.sql", 20, {"el script C:\\Datos\\", "Arcadel\\copias\\x.sql"}},
      {"el script Arcadel-copias-x.sql", 20, {"el script", "Arcadel-copias-x.sql"}},
      {"áéíóúáéíóú", 4, {"áéíó", "úáéí", "óú"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wrapWords(c.text, c.width), c.lines) << c.text;
    for (const std::string& line : wrapWords(c.text, c.width)) EXPECT_LE(runeCount(line), c.width) << line;
  }
}

TEST(Text, LinesFitTheConsole) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", ""},
      {"corta\n  también\n", "corta\n  también\n"},
      {"sin fin de línea", "sin fin de línea"},
      // Re-flowed under the line's indent and two more blanks.
      {"Copias en: C:\\ProgramData\\Arcadel\\copias · retención diarias:7 · aviso\n",
       "Copias en: C:\\ProgramData\\Arcadel\\copias\n  · retención diarias:7 · aviso\n"},
      {"  AVISO: la copia de una base muy larga ha cambiado\r\n",
       "  AVISO: la copia de una base muy larga\n    ha cambiado\r\n"},
      // Blanks inside a line stay as they were where it does not break.
      {"Última copia: 05/03/2026 (hace 0 h)  ⚠ HORA EN EL FUTURO",
       "Última copia: 05/03/2026 (hace 0 h)  ⚠\n  HORA EN EL FUTURO"},
      // A path longer than a line is cut after a separator.
      {"carpeta C:\\Gesden\\Documentos\\Radiografias\\2026\\x.dcm",
       "carpeta C:\\Gesden\\Documentos\\\n  Radiografias\\2026\\x.dcm"},
  };
  for (const Case& c : cases) {
    std::string got = fitLines(c.text, 40);
    EXPECT_EQ(got, c.want) << c.text;
    std::istringstream lines(got);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(runeCount(line), 41u) << line;  // with a CR
  }
  // Eighty columns by default.
  std::string wide(50, 'x');
  EXPECT_EQ(fitLines(wide + " " + wide + "\n"), wide + "\n  " + wide + "\n");
}

TEST(Text, ProgressLabels) { EXPECT_EQ(ofN("Copiando Gesden", 1, 3), "Copiando Gesden (1 de 3)"); }
