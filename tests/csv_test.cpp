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
