#include <gtest/gtest.h>

#include "options.h"
#include "program.h"

using namespace arcadel;

namespace {

struct Parsed {
  int code;
  std::string err;
  std::string server;
  int64_t days;
  bool noTask;
  std::vector<std::string> folders, rest;
};

Parsed parseSetupLike(const std::vector<std::string>& args) {
  Parsed p;
  multiFlag folders;
  FlagSet fs("configurar");
  fs.addString("servidor", &p.server, "localhost\\INFOMED", "instancia de SQL Server de Gesden");
  fs.addInt("diarias", &p.days, 7, "copias diarias");
  fs.addBool("sin-tarea", &p.noTask, false, "no crear la tarea programada");
  fs.addMulti("incluir-carpeta", &folders, "carpeta que se añade");
  fs.errorOut = [&](std::string_view t) { p.err += t; };
  p.code = fs.parse(args);
  p.folders = folders.values;
  p.rest = fs.rest;
  return p;
}

}  // namespace

TEST(Options, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string server;
    int64_t days;
    bool noTask;
    std::vector<std::string> folders, rest;
  } cases[] = {
      {{}, "localhost\\INFOMED", 7, false, {}, {}},
      {{"-servidor", "x\\Y", "--diarias=14"}, "x\\Y", 14, false, {}, {}},
      {{"--servidor=a=b", "-diarias", "0x10"}, "a=b", 16, false, {}, {}},
      {{"-diarias=0b101"}, "localhost\\INFOMED", 5, false, {}, {}},
      {{"-diarias=017"}, "localhost\\INFOMED", 15, false, {}, {}},
      {{"-diarias=0o17"}, "localhost\\INFOMED", 15, false, {}, {}},
      {{"-diarias=-3"}, "localhost\\INFOMED", -3, false, {}, {}},
      {{"-diarias=1_000"}, "localhost\\INFOMED", 1000, false, {}, {}},
      {{"-diarias=9223372036854775807"}, "localhost\\INFOMED", INT64_MAX, false, {}, {}},
      {{"-sin-tarea"}, "localhost\\INFOMED", 7, true, {}, {}},
      {{"--sin-tarea=false"}, "localhost\\INFOMED", 7, false, {}, {}},
      {{"-sin-tarea=T", "-sin-tarea=0", "-sin-tarea=TRUE"}, "localhost\\INFOMED", 7, true, {}, {}},
      {{"-incluir-carpeta", "A", "--incluir-carpeta=B"}, "localhost\\INFOMED", 7, false, {"A", "B"}, {}},
      {{"-sin-tarea", "resto", "-diarias=3"}, "localhost\\INFOMED", 7, true, {}, {"resto", "-diarias=3"}},
      {{"--", "-diarias=3"}, "localhost\\INFOMED", 7, false, {}, {"-diarias=3"}},
      {{"-", "-diarias=3"}, "localhost\\INFOMED", 7, false, {}, {"-", "-diarias=3"}},
      {{"-servidor", "-diarias=3"}, "-diarias=3", 7, false, {}, {}},  // a text option takes the next argument as is
  };
  for (const auto& c : cases) {
    Parsed p = parseSetupLike(c.args);
    EXPECT_EQ(p.code, -1);
    EXPECT_EQ(p.server, c.server);
    EXPECT_EQ(p.days, c.days);
    EXPECT_EQ(p.noTask, c.noTask);
    EXPECT_EQ(p.folders, c.folders);
    EXPECT_EQ(p.rest, c.rest);
  }
}

TEST(Options, BadOptionsEndWithReasonAndList) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string firstLine;
  } cases[] = {
      {{"-nada"}, 2, "flag provided but not defined: -nada"},
      {{"--Servidor=x"}, 2, "flag provided but not defined: -Servidor"},
      {{"-servidor"}, 2, "flag needs an argument: -servidor"},
      {{"-diarias", "siete"}, 2, "invalid value \"siete\" for flag -diarias: parse error"},
      {{"-diarias=08"}, 2, "invalid value \"08\" for flag -diarias: parse error"},
      {{"-diarias=99999999999999999999"},
       2,
       "invalid value \"99999999999999999999\" for flag -diarias: value out of range"},
      {{"-sin-tarea=quizas"}, 2, "invalid boolean value \"quizas\" for -sin-tarea: parse error"},
      {{"---servidor=x"}, 2, "bad flag syntax: ---servidor=x"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
      {{"-h"}, 0, "Usage of configurar:"},
      {{"--help", "-nada"}, 0, "Usage of configurar:"},
  };
  for (const auto& c : cases) {
    Parsed p = parseSetupLike(c.args);
    EXPECT_EQ(p.code, c.code) << c.args[0];
    EXPECT_EQ(p.err.substr(0, p.err.find('\n')), c.firstLine);
    // The option list always follows.
    EXPECT_NE(p.err.find("Usage of configurar:\n  -diarias int\n"), std::string::npos);
  }
}

TEST(Options, IntegerAndBooleanErrors) {
  struct Case {
    std::string text, want;
  } ints[] = {{"08", "parse error"},
              {"12a", "parse error"},
              {"", "parse error"},
              {"0x", "parse error"},
              {"1__0", "parse error"},
              {"_1", "parse error"},
              {"9223372036854775808", "value out of range"},
              {"-9223372036854775809", "value out of range"},
              {"0xFFFFFFFFFFFFFFFFF", "value out of range"}};
  for (const auto& c : ints) {
    int64_t v;
    Err e = parseInt64(c.text, v);
    EXPECT_EQ(e.text(), c.want) << c.text;
  }
  int64_t v = 0;
  EXPECT_FALSE(parseInt64("-9223372036854775808", v));
  EXPECT_EQ(v, INT64_MIN);
  bool b;
  EXPECT_EQ(parseBool("yes", b).text(), "parse error");
  EXPECT_EQ(parseBool("tRUE", b).text(), "parse error");
}

TEST(Options, UsageTextListsOptionsAlphabetically) {
  std::string s;
  int64_t n;
  bool b;
  multiFlag m;
  FlagSet fs("configurar");
  fs.addString("servidor", &s, "localhost\\INFOMED", "instancia de SQL Server de Gesden");
  fs.addInt("aviso", &n, 80, "avisar cuando el disco pase de este % de uso");
  fs.addInt("mensuales", &n, 0, "copias mensuales");
  fs.addBool("sin-tarea", &b, false, "no crear la tarea programada");
  fs.addMulti("incluir-carpeta", &m, "carpeta que se añade");
  fs.addString("carpeta", &s, "", "carpeta donde se guardan las copias");
  EXPECT_EQ(fs.usageText(),
            "Usage of configurar:\n"
            "  -aviso int\n    \tavisar cuando el disco pase de este % de uso (default 80)\n"
            "  -carpeta string\n    \tcarpeta donde se guardan las copias\n"
            "  -incluir-carpeta value\n    \tcarpeta que se añade\n"
            "  -mensuales int\n    \tcopias mensuales\n"
            "  -servidor string\n    \tinstancia de SQL Server de Gesden (default \"localhost\\\\INFOMED\")\n"
            "  -sin-tarea\n    \tno crear la tarea programada\n");
}

TEST(Options, MultiFlagString) {
  multiFlag m;
  EXPECT_EQ(m.String(), "");
  m.Set("C:\\a");
  m.Set("D:\\b");
  EXPECT_EQ(m.String(), "C:\\a;D:\\b");
}
