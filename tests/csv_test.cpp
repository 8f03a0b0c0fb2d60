#include <gtest/gtest.h>

#include "csv.h"
#include "text.h"

using namespace arcadel;

TEST(Csv, Records) {
  using R = std::vector<CsvRecord>;
  struct Case {
    std::string in;
    R want;
  };
  for (const Case& c : std::vector<Case>{
           {"", {}},
           {"a,b,c\n", {{"a", "b", "c"}}},
           {"a,b", {{"a", "b"}}},                                    // no line end at the end
           {"\"a,b\",\"say \"\"hi\"\"\",\"\"\n", {{"a,b", "say \"hi\"", ""}}},
           {"\"one\ntwo\",x\r\n\"three\r\nfour\"\r\n", {{"one\ntwo", "x"}, {"three\nfour"}}},
           {"a\r\n\r\n\nb,c,d\n,\n", {{"a"}, {"b", "c", "d"}, {"", ""}}},  // empty lines skipped, any length
           {"a,\"\",", {{"a", "", ""}}},
           {"\xEF\xBB\xBF\"TaskName\",x\n", {{"TaskName", "x"}}},   // byte order mark
           {"a\rb,c\n", {{"a\rb", "c"}}},                            // a lone CR is text
           {"\"a\r\r\nb\"\n", {{"a\r\nb"}}},                        // in quotes only the CR LF pair is LF
           {"a,\"b\"\r", {{"a", "b"}}},                              // ... but ends the last line
           {"\"Tarea que se ejecutará\",ñ\n", {{"Tarea que se ejecutará", "ñ"}}},
       }) {
    R got{{"left over"}};
    Err e = readCSV(c.in, got);
    EXPECT_FALSE(e) << quote(c.in) << ": " << e.text();
    EXPECT_EQ(got, c.want) << quote(c.in);
  }
}

TEST(Csv, Errors) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"a,b\"c\n", "csv: línea 1, columna 4: comilla en un campo sin comillas"},
           {"ok\n\"a\"b,c\n", "csv: línea 2, columna 4: texto después de la comilla de cierre"},
           {"x\n\"a\nb,c\n", "csv: línea 2, columna 1: campo entre comillas sin cerrar"},
           {"\"a\" ,b", "csv: línea 1, columna 4: texto después de la comilla de cierre"},
       }) {
    std::vector<CsvRecord> got{{"left over"}};
    Err e = readCSV(c.in, got);
    EXPECT_EQ(e.text(), c.want) << quote(c.in);
    EXPECT_TRUE(got.empty()) << quote(c.in);
  }
}

TEST(Csv, BadRecordsLeftOut) {
  using R = std::vector<CsvRecord>;
  struct Case {
    std::string in;
    R want;
    int skipped;
  };
  for (const Case& c : std::vector<Case>{
           {"a,b\n\"x\"y,z\nc,d\n", {{"a", "b"}, {"c", "d"}}, 1},
           {"a,b\"c\nd\r\n", {{"d"}}, 1},
           {"\"a\"b\n\"c\"d\ne\n", {{"e"}}, 2},
           // A quote that never closes: reading goes on after the line it opened on.
           {"h\n\"open,x\nx,y\n", {{"h"}, {"x", "y"}}, 1},
           // A fault after a line break inside quotes: the rest of the record goes too.
           {"\"one\ntwo\"x,y\nnext\n", {{"next"}}, 1},
           {"\"a\" ,b", {}, 1},
           {"\"one\ntwo\",x\r\n\"three\r\nfour\"\r\n", {{"one\ntwo", "x"}, {"three\nfour"}}, 0},
       }) {
    R got{{"left over"}};
    EXPECT_EQ(readCSVSkippingBad(c.in, got), c.skipped) << quote(c.in);
    EXPECT_EQ(got, c.want) << quote(c.in);
    R strict;
    EXPECT_EQ(bool(readCSV(c.in, strict)), c.skipped > 0) << quote(c.in);
  }
}
