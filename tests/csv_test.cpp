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
           {"a,b", {{"a", "b"}}},  // no line end at the end
           {"\"a,b\",\"\"\n", {{"a,b", ""}}},
           // Quotes inside a field stand as the scheduler writes them, not doubled.
           {"\"\\Copia \"nocturna\"\",\"x\"\r\n", {{"\\Copia \"nocturna\"", "x"}}},
           {"\"\"C:\\Program Files\\G\\GCopia.exe\" /todo\",\"N/D\"\r\n",
            {{"\"C:\\Program Files\\G\\GCopia.exe\" /todo", "N/D"}}},
           {"\"\"C:\\Program Files\\G\\GCopia.exe\"\"\r\n", {{"\"C:\\Program Files\\G\\GCopia.exe\""}}},
           {"\"say \"\"hi\"\"\",\"\"\"\"", {{"say \"\"hi\"\"", "\"\""}}},  // two quotes are two quotes
           {"\"a \"b\" c\"\n", {{"a \"b\" c"}}},
           {"a\"b,c\"\n", {{"a\"b", "c\""}}},  // a quote without quotes around the field is text
           {"\"one\ntwo\",x\r\n\"three\r\nfour\"\r\n", {{"one\ntwo", "x"}, {"three\nfour"}}},
           {"a\r\n\r\n\nb,c,d\n,\n", {{"a"}, {"b", "c", "d"}, {"", ""}}},  // empty lines skipped, any length
           {"a,\"\",", {{"a", "", ""}}},
           {"\xEF\xBB\xBF\"TaskName\",x\n", {{"TaskName", "x"}}},  // byte order mark
           {"a\rb,c\n", {{"a\rb", "c"}}},                          // a lone CR is text
           {"\"a\r\r\nb\"\n", {{"a\r\nb"}}},                       // in quotes only the CR LF pair is LF
           {"\"a\"\rb\"\n", {{"a\"\rb"}}},
           {"a,\"b\"\r", {{"a", "b"}}},  // ... but ends the last line
           {"\"Tarea que se ejecutará\",ñ\n", {{"Tarea que se ejecutará", "ñ"}}},
           // A comment with line breaks and commas, in a record as long as the header.
           {"\"h\",\"n\",\"c\"\r\n\"R\",\"\\Copia\",\"línea 1\r\n\"línea\" 2, sí\"\r\n\"R\",\"\\Otra\",\"\"\r\n",
            {{"h", "n", "c"}, {"R", "\\Copia", "línea 1\n\"línea\" 2, sí"}, {"R", "\\Otra", ""}}},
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
           {"x\n\"a\nb,c\n", "csv: línea 2, columna 1: campo entre comillas sin cerrar"},
           {"\"ok\"\n\"a\"b", "csv: línea 2, columna 1: campo entre comillas sin cerrar"},
           // Its closing quote missing, the field takes the next record in: more fields than the header.
           {"\"h\",\"n\"\r\n\"R\",\"\\Copia\r\n\"R\",\"\\Otra\"\r\n",
            "csv: línea 2, columna 5: campo entre comillas sin cerrar"},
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
  const std::string header = "\"h\",\"n\",\"c\"\r\n";
  for (const Case& c : std::vector<Case>{
           // A quote that never closes: reading goes on after the line it opened on.
           {"h\n\"open,x\nx,y\n", {{"h"}, {"x", "y"}}, 1},
           // A field whose closing quote is missing hides only its own record.
           {header + "\"R\",\"\\Copia\",\"sin cerrar\r\n\"R\",\"\\Otra\",\"o.exe\"\r\n",
            {{"h", "n", "c"}, {"R", "\\Otra", "o.exe"}},
            1},
           {header + "\"R\",\"\\Una\r\n\"R\",\"\\Dos\r\n\"R\",\"\\Tres\",\"t\"\r\n",
            {{"h", "n", "c"}, {"R", "\\Tres", "t"}},
            2},
           {header + "\"R\",\"\\Copia\",\"c\"\r\n\"R\",\"sin cerrar", {{"h", "n", "c"}, {"R", "\\Copia", "c"}}, 1},
           {"\"one\ntwo\",x\r\n\"three\r\nfour\"\r\n", {{"one\ntwo", "x"}, {"three\nfour"}}, 0},
       }) {
    R got{{"left over"}};
    EXPECT_EQ(readCSVSkippingBad(c.in, got), c.skipped) << quote(c.in);
    EXPECT_EQ(got, c.want) << quote(c.in);
    R strict;
    EXPECT_EQ(bool(readCSV(c.in, strict)), c.skipped > 0) << quote(c.in);
  }
}
