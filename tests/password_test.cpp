#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <set>

#include "console.h"
#include "fs.h"
#include "osenv.h"
#include "password.h"

using namespace arcadel;

TEST(RandomPassword, ShapeAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; i++) {
    std::string p;
    Err e = randomPassword(p);
    ASSERT_FALSE(e) << e.text();
    ASSERT_EQ(p.size(), 36u) << p;
    for (char c : p) ASSERT_TRUE(c > 0 && std::isalnum(static_cast<unsigned char>(c))) << p;
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(p[0]))) << p;
    EXPECT_TRUE(std::islower(static_cast<unsigned char>(p[1]))) << p;
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(p[34]))) << p;
    EXPECT_TRUE(std::islower(static_cast<unsigned char>(p[35]))) << p;
    seen.insert(p);
  }
  EXPECT_EQ(seen.size(), 2000u);
  // The fixed parts are fixed.
  std::set<std::string> ends;
  for (const auto& p : seen) ends.insert(p.substr(0, 2) + p.substr(34));
  EXPECT_EQ(ends.size(), 1u);
}

TEST(PasswordKey, ConsoleLineEditing) {
  struct Case {
    std::vector<std::string> keys;
    std::string typed;
    bool done;
  } cases[] = {
      {{" ", "a", " ", "\r"}, " a ", true},
      {{"a", "b", "\b", "c", "\r"}, "ac", true},
      {{"x", "ñ", "\b", "\r"}, "x", true},         // the whole character goes
      {{"x", "😀", "\x7f", "\r"}, "x", true},       // DEL works as Backspace
      {{"\b", "\b", "k", "\r"}, "k", true},        // nothing to remove
      {{"a", "\n", "b", "\n", "\r"}, "ab", true},  // line feeds ignored
      {{"a", "b"}, "ab", false},
      {{"\r"}, "", true},
  };
  for (const auto& c : cases) {
    // Whole characters (as the Windows console gives them) and single bytes
    // (as a terminal does) end the same.
    std::string whole, bytes;
    bool doneWhole = false, doneBytes = false;
    for (const auto& k : c.keys) {
      if (!doneWhole) doneWhole = passwordKey(whole, k);
      for (char b : k)
        if (!doneBytes) doneBytes = passwordKey(bytes, std::string_view(&b, 1));
    }
    EXPECT_EQ(whole, c.typed);
    EXPECT_EQ(bytes, c.typed);
    EXPECT_EQ(doneWhole, c.done);
    EXPECT_EQ(doneBytes, c.done);
  }
  std::string typed = "a";
  EXPECT_TRUE(passwordKey(typed, "b\rc"));
  EXPECT_EQ(typed, "ab") << "nothing after Enter is taken";
}

// Driven by tests/secrets with standard input from a pipe or a terminal:
//   ARCADEL_PASSWORD_OUT    file for the results (JSON)
//   ARCADEL_PASSWORD_COUNT  how many passwords to read
//   ARCADEL_PASSWORD_REST   when set, what is left on standard input is read too
TEST(PasswordEntry, Driven) {
  std::string out = getEnv("ARCADEL_PASSWORD_OUT");
  if (out.empty()) GTEST_SKIP() << "run by tests/secrets";
  int count = std::stoi(getEnv("ARCADEL_PASSWORD_COUNT"));
  nlohmann::json results = nlohmann::json::array();
  for (int i = 0; i < count; i++) {
    std::string password;
    Err e = readPassword("Contraseña: ", password);
    results.push_back(
        {{"password", password}, {"error", e ? (isError(e, errEOF) ? std::string("EOF") : e.text()) : std::string()}});
  }
  nlohmann::json doc = {{"results", results}, {"console", stdinIsConsole()}};
  if (!getEnv("ARCADEL_PASSWORD_REST").empty()) {
    std::string rest;
    char buf[256];
    for (;;) {
      size_t got = 0;
      ASSERT_FALSE(readStdin(buf, sizeof buf, got));
      if (got == 0) break;
      rest.append(buf, got);
    }
    doc["rest"] = rest;
  }
  ASSERT_FALSE(writeFile(out, doc.dump()));
}

// The copy password's length is what the person typing sees: characters, not bytes.
TEST(CopyPassword, LengthCountsCharacters) {
  struct Case {
    const char* password;
    bool ok;
  } cases[] = {
      {"ññññññ", false},  // 12 bytes, 6 characters
      {"ñññññññññññ", false}, {"ññññññññññññ", true}, {"abcdefghijk", false}, {"abcdefghijkl", true}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(copyPasswordLongEnough(c.password), c.ok) << c.password;
}
