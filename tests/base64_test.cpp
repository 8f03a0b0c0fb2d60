#include <gtest/gtest.h>

#include "base64.h"

using namespace arcadel;

TEST(Base64, EncodesBothAlphabets) {
  struct Case {
    std::string in, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\0\xff", 2), "AP8=", "AP8"},
      {"contraseña", "Y29udHJhc2XDsWE=", "Y29udHJhc2XDsWE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.in), c.std) << c.in;
    EXPECT_EQ(base64URLEncode(c.in), c.url) << c.in;
    std::string back;
    EXPECT_TRUE(base64Decode(c.std, back)) << c.std;
    EXPECT_EQ(back, c.in);
  }
}

TEST(Base64, DecodeAcceptsOnlyTheCanonicalStandardForm) {
  const char* bad[] = {
      "Zg",        // padding missing
      "Zg=",       // length not a multiple of four
      "Zg==Zg==",  // padding inside
      "Z===",      // too much padding
      "=Zg=",
      "Zh==",  // unused bits set
      "Zm9=",
      "Zm9v\n",     // no line breaks
      "Zm9v YmFy",  // no blanks
      "-_-_",       // URL-safe alphabet
      "Zm9v!!!!",  "Zm=v",
  };
  for (const char* text : bad) {
    std::string out = "stale";
    EXPECT_FALSE(base64Decode(text, out)) << text;
  }
}
