#include <gtest/gtest.h>

#include "screen.h"
#include "text.h"

using namespace arcadel;

namespace {

// Collects what the page primitives print.
struct CapturedScreen {
  Writer saved = screenOut;
  std::string text;
  CapturedScreen() {
    screenOut = [this](std::string_view s) { text += s; };
  }
  ~CapturedScreen() { screenOut = saved; }
};

std::string ruleLine() {
  std::string r = "  ";
  for (int i = 0; i < 60; i++) r += "─";
  return r + "\n";
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

}  // namespace

TEST(Screen, HeaderWithAndWithoutStep) {
  struct Case {
    int step, steps;
    std::string title, want;
  } cases[] = {
      {3, 5, "Dónde se guardan las copias",
       "\n\n" + ruleLine() + "  Arcadel · paso 3 de 5\n  Dónde se guardan las copias\n" + ruleLine() + "\n"},
      {0, 5, "Listo", "\n\n" + ruleLine() + "  Arcadel\n  Listo\n" + ruleLine() + "\n"},
      {-1, 0, "No se ha terminado", "\n\n" + ruleLine() + "  Arcadel\n  No se ha terminado\n" + ruleLine() + "\n"},
  };
  for (const Case& c : cases) {
    CapturedScreen out;
    screen(c.step, c.steps, c.title);
    EXPECT_EQ(out.text, c.want) << c.step;
  }
  EXPECT_EQ(runeCount(ruleLine()), 63u);
}

TEST(Screen, SayFormatsOneLine) {
  CapturedScreen out;
  say("  ✓ Primera copia hecha y comprobada (%s cifrada).", mb(int64_t(3407872)));
  say("  Pulsa Intro para continuar.");
  EXPECT_EQ(out.text, "  ✓ Primera copia hecha y comprobada (3.2 MB cifrada).\n  Pulsa Intro para continuar.\n");
}

TEST(Screen, ParagraphsWrapAtSixtySixCharacters) {
  std::string w64(64, 'x'), w70(70, 'y');
  // 2 + 31 + 1 + 32 = 66 columns.
  std::string a31(31, 'a'), b32(32, 'b');
  // Accented words: 66 characters, more bytes; one more character wraps.
  std::string acc = "ñandú camión corazón pingüino acción árbol cigüeña baúl canción.";
  ASSERT_EQ(runeCount(acc), 64u);
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"empty", "", "\n"},
      {"blanks only", " \t\n  ", "\n"},
      {"re-flowed", "  Uno\n dos\t\ttres  ", "  Uno dos tres\n\n"},
      {"exactly 66", a31 + " " + b32, "  " + a31 + " " + b32 + "\n\n"},
      {"one more", a31 + " " + b32 + "c", "  " + a31 + "\n  " + b32 + "c\n\n"},
      {"accented, exactly 66", acc, "  " + acc + "\n\n"},
      {"accented, one more", acc + "s", "  ñandú camión corazón pingüino acción árbol cigüeña baúl\n  canción.s\n\n"},
      {"a word of 64 fits alone", w64 + " fin", "  " + w64 + "\n  fin\n\n"},
      {"70-character first word", w70 + " dos tres", "  " + w70 + "\n  dos tres\n\n"},
      {"70-character word inside", "uno " + w70 + " dos", "  uno\n  " + w70 + "\n  dos\n\n"},
  };
  for (const Case& c : cases) {
    CapturedScreen out;
    para(c.text);
    EXPECT_EQ(out.text, c.want) << c.name;
    EXPECT_EQ(paraText(c.text), c.want) << c.name;
  }
  // A real paragraph: no line over 66 characters, words whole and in order.
  std::string text =
      "Arcadel hace cada noche una copia de todo Gesden, la cifra con una contraseña que solo tendrá la clínica y "
      "comprueba que se puede abrir. Solo lee Gesden: nunca cambia sus datos.";
  std::string joined;
  for (const std::string& line : split(paraText(text), "\n")) {
    EXPECT_LE(runeCount(line), 66u) << line;
    if (!line.empty()) joined += (joined.empty() ? "" : " ") + line.substr(2);
  }
  EXPECT_EQ(joined, text);
}

TEST(Screen, ProgressBar) {
  std::string full = repeat("█", 24), empty = repeat("░", 24);
  struct Case {
    std::string label;
    int64_t done, total;
    std::string want;
  } cases[] = {
      {"Preparando", 0, 1, "\r  [" + empty + "]   0 %  Preparando" + std::string(24, ' ')},
      {"Preparado", 1, 1, "\r  [" + full + "] 100 %  Preparado" + std::string(25, ' ') + "\n"},
      {"Copiando Gesden (1 de 3)", 1, 3,
       "\r  [" + repeat("█", 8) + repeat("░", 16) + "]  33 %  Copiando Gesden (1 de 3)" + std::string(10, ' ')},
      {"Comprimiendo y cifrando", 2, 3,
       "\r  [" + repeat("█", 16) + repeat("░", 8) + "]  66 %  " + padRight("Comprimiendo y cifrando", 34)},
      {"Nada", 0, 0, "\r  [" + empty + "]   0 %  " + padRight("Nada", 34)},
      {"Más", 5, 3, "\r  [" + full + "] 100 %  " + padRight("Más", 34) + "\n"},
      {"Negativo", -4, 3, "\r  [" + empty + "]   0 %  " + padRight("Negativo", 34)},
      // A label over 34 characters is printed whole.
      {"Probando la copia de la base de datos GELITE", 0, 2,
       "\r  [" + empty + "]   0 %  Probando la copia de la base de datos GELITE"},
  };
  for (const Case& c : cases) {
    CapturedScreen out;
    bar(c.label, c.done, c.total);
    EXPECT_EQ(out.text, c.want) << c.label;
  }
  // Every redraw covers the same 70 columns: indent, bar, percentage, label.
  EXPECT_EQ(runeCount(barText("Preparando", 0, 1)), 1u + 2u + 26u + 6u + 2u + 34u);
}

TEST(Screen, WrappedLinesNeverStartWithTheMenuSign) {
  // "›" would start the second line; it stays with the word before it.
  std::string text = "Configuración de Windows " + std::string(38, 'x') + " › Aplicaciones › Arcadel";
  EXPECT_EQ(paraText(text), "  Configuración de Windows\n  " + std::string(38, 'x') + " › Aplicaciones › Arcadel\n\n");
  for (const std::string& t :
       {std::string("Para quitarlo: Configuración de Windows › Aplicaciones › Arcadel › Desinstalar. Las copias se "
                    "conservan."),
        std::string("Queda instalada la copia de cada noche a las 00:30, con su configuración. Para quitarlo todo: "
                    "Configuración de Windows › Aplicaciones › Arcadel › Desinstalar.")})
    for (const std::string& line : split(paraText(t), "\n")) EXPECT_FALSE(startsWith(line, "  ›")) << line;
  // A text that starts with the sign keeps it as a word of its own.
  EXPECT_EQ(wrapText("› uno", 2, 66), "  › uno\n");
}

TEST(Screen, WrapAtAnyIndentAndWidth) {
  std::string path = "C:\\ProgramData\\Arcadel\\copia.log";
  EXPECT_EQ(wrapText("", 4, 79), "");
  EXPECT_EQ(wrapText("ERROR dando permiso al servicio de SQL Server sobre C:\\ProgramData\\Arcadel\\temporal : "
                     "icacls: terminó con el código 5: Acceso denegado.",
                     4, 79),
            "    ERROR dando permiso al servicio de SQL Server sobre\n"
            "    C:\\ProgramData\\Arcadel\\temporal : icacls: terminó con el código 5: Acceso\n"
            "    denegado.\n");
  // A word longer than the line stands alone, whole.
  std::string longWord(90, 'z');
  EXPECT_EQ(wrapText("Registro: " + longWord + " fin", 4, 79), "    Registro:\n    " + longWord + "\n    fin\n");
  EXPECT_EQ(wrapText("Registro completo: " + path, 4, 79), "    Registro completo: " + path + "\n");
}
