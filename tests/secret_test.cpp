#include <gtest/gtest.h>

#include <cstdio>

#include "base64.h"
#include "fs.h"
#include "secret.h"
#include "test_util.h"
#include "text.h"

using namespace arcadel;

namespace {

const char unprotectPrefix[] =
    "DPAPI no deja abrir la contraseña guardada (¿se configuró con otro usuario de Windows?): ";

// On Linux the sealing key lives under the home folder: every test gets its own.
struct SecretTest : testing::Test {
  TempDir home;
  ScopedEnv homeVar{"HOME", home.path};
  ScopedEnv xdgVar{"XDG_CONFIG_HOME", static_cast<const std::string*>(nullptr)};
};

std::string sealOrFail(std::string_view secret) {
  std::string sealed;
  Err e = seal(secret, sealed);
  EXPECT_FALSE(e) << e.text();
  return sealed;
}

}  // namespace

TEST_F(SecretTest, RoundTripKeepsTheExactText) {
  const std::string texts[] = {
      "x",
      "Contraseña de las copias",
      "  blancos a los lados \t",
      "😀 𝄞 cuatro bytes",
      std::string("nul\0dentro", 10),
      std::string(5000, 'a'),
  };
  for (const auto& text : texts) {
    std::string sealed = sealOrFail(text);
    ASSERT_TRUE(startsWith(sealed, "dpapi:")) << sealed;
    std::string blob;
    EXPECT_TRUE(base64Decode(sealed.substr(6), blob));
    if (text.size() >= 8) {
      EXPECT_EQ(blob.find(text), std::string::npos) << "the blob hides the text";
    }
    std::string back;
    Err e = unseal(sealed, back);
    EXPECT_FALSE(e) << e.text();
    EXPECT_EQ(back, text);
  }
}

TEST_F(SecretTest, SealingTwiceGivesDifferentTextsThatBothOpen) {
  std::string a = sealOrFail("ñandú"), b = sealOrFail("ñandú");
  EXPECT_NE(a, b);
  for (const auto& sealed : {a, b}) {
    std::string back;
    EXPECT_FALSE(unseal(sealed, back));
    EXPECT_EQ(back, "ñandú");
  }
  EXPECT_EQ(mustSeal("").size(), 0u);
  std::string back;
  EXPECT_FALSE(unseal(mustSeal("ñandú"), back));
  EXPECT_EQ(back, "ñandú");
}

TEST_F(SecretTest, EmptyStaysEmpty) {
  std::string out = "stale";
  EXPECT_FALSE(seal("", out));
  EXPECT_EQ(out, "");
  out = "stale";
  EXPECT_FALSE(unseal("", out));
  EXPECT_EQ(out, "");
}

TEST_F(SecretTest, BadStoredValues) {
  std::string good = sealOrFail("clave");
  struct Case {
    std::string stored;
    Err want;
  } cases[] = {
      {"dpapi:", errSealedCorrupt},
      {"dpapi:no es base64!", errSealedCorrupt},
      {"dpapi:AQID", Err{}},                                           // decodes, but is no blob: the system refuses it
      {"dpapi:" + good.substr(6, good.size() - 7), errSealedCorrupt},  // truncated text
      {"DPAPI:" + good.substr(6), errNotSealed},
      {"Dpapi:" + good.substr(6), errNotSealed},
      {" " + good, errNotSealed},
      {"clave", errNotSealed},
  };
  EXPECT_EQ(errSealedCorrupt.text(), "la contraseña guardada está dañada: vuelve a abrir el instalador de Arcadel");
  EXPECT_EQ(errNotSealed.text(),
            "la contraseña guardada no está cifrada con DPAPI: vuelve a abrir el instalador de Arcadel");
  for (const auto& c : cases) {
    std::string out = "stale";
    Err e = unseal(c.stored, out);
    ASSERT_TRUE(e) << c.stored;
    EXPECT_EQ(out, "");
    if (c.want) {
      EXPECT_TRUE(isError(e, c.want)) << c.stored << ": " << e.text();
      EXPECT_EQ(e.text(), c.want.text());
    } else {
      EXPECT_TRUE(startsWith(e.text(), unprotectPrefix)) << e.text();
    }
  }
}

TEST_F(SecretTest, TamperedBlobIsRefusedWithTheSystemError) {
  std::string sealed = sealOrFail("clave de la copia");
  std::string blob;
  ASSERT_TRUE(base64Decode(sealed.substr(6), blob));
  // One bit changed in the version at the start, in the encrypted data near
  // the end and in the last byte. (Windows refuses a change anywhere; Wine's
  // DPAPI checks only these parts of its blob.)
  for (size_t at : {size_t(0), blob.size() - 30, blob.size() - 1}) {
    std::string damaged = blob;
    damaged[at] = char(damaged[at] ^ 0x01);
    std::string out = "stale";
    Err e = unseal("dpapi:" + base64Encode(damaged), out);
    ASSERT_TRUE(e) << "byte " << at;
    EXPECT_TRUE(startsWith(e.text(), unprotectPrefix)) << e.text();
    EXPECT_GT(e.text().size(), sizeof unprotectPrefix) << "the system's reason follows";
    EXPECT_NE(sysCodeOf(e), 0) << e.text();
    EXPECT_EQ(out, "");
  }
}

// Driven by tests/secrets: seals in one process and unseals in another, as
// the same user or another one (another Wine prefix, another home folder).
//   ARCADEL_SEAL_STEP  "seal", "unseal-same" or "unseal-other"
//   ARCADEL_SEAL_FILE  where the sealed text is written and read
TEST(SecretAcrossProcesses, Step) {
  std::string step = getEnv("ARCADEL_SEAL_STEP"), file = getEnv("ARCADEL_SEAL_FILE");
  if (step.empty() || file.empty()) GTEST_SKIP() << "run by tests/secrets";
  const std::string secret = "Copias ñ 😀 2024";
  if (step == "seal") {
    std::string sealed = sealOrFail(secret);
    ASSERT_FALSE(writeFile(file, sealed));
    return;
  }
  std::string sealed, out;
  ASSERT_FALSE(readFile(file, sealed));
  Err e = unseal(sealed, out);
  if (step == "unseal-same") {
    EXPECT_FALSE(e) << e.text();
    EXPECT_EQ(out, secret);
  } else {
    ASSERT_EQ(step, "unseal-other");
    ASSERT_TRUE(e);
    EXPECT_TRUE(startsWith(e.text(), unprotectPrefix)) << e.text();
    EXPECT_EQ(out, "");
    std::printf("unseal error: %s\n", e.text().c_str());
  }
}
