#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto.h"
#include "text.h"

using namespace arcadel;

namespace {

std::string hex(const uint8_t* p, size_t n) { return hexLower(p, n); }

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

// FIPS-197 appendix C.3.
TEST(Crypto, AesKnownAnswerAndManyBlocksPerCall) {
  uint8_t key[32], plain[16];
  for (int i = 0; i < 32; i++) key[i] = uint8_t(i);
  for (int i = 0; i < 16; i++) plain[i] = uint8_t(i * 0x11);
  AesBlock aes;
  ASSERT_FALSE(aes.init(key));
  uint8_t out[16];
  ASSERT_FALSE(aes.encrypt(plain, out, 1));
  EXPECT_EQ(hex(out, 16), "8ea2b7ca516745bfeafc49904b496089");

  // Several blocks in one call, in place, give each block's own encryption.
  std::vector<uint8_t> many(16 * 300);
  for (size_t b = 0; b < 300; b++)
    for (int i = 0; i < 16; i++) many[b * 16 + i] = uint8_t(b == 299 ? plain[i] : b + i);
  ASSERT_FALSE(aes.encrypt(many.data(), many.data(), 300));
  EXPECT_EQ(hex(&many[299 * 16], 16), "8ea2b7ca516745bfeafc49904b496089");
}

// RFC 2202 test cases 1 and 2, the second fed in pieces.
TEST(Crypto, HmacSha1KnownAnswers) {
  std::vector<uint8_t> key1(20, 0x0b);
  HmacSha1 h;
  ASSERT_FALSE(h.init(key1.data(), key1.size()));
  auto msg = bytes("Hi There");
  ASSERT_FALSE(h.update(msg.data(), msg.size()));
  uint8_t out[HmacSha1::size];
  ASSERT_FALSE(h.final(out));
  EXPECT_EQ(hex(out, 20), "b617318655057264e28bc0b6fb378c8ef146be00");

  auto key2 = bytes("Jefe");
  auto msg2 = bytes("what do ya want for nothing?");
  HmacSha1 h2;
  ASSERT_FALSE(h2.init(key2.data(), key2.size()));
  ASSERT_FALSE(h2.update(msg2.data(), 5));
  ASSERT_FALSE(h2.update(msg2.data() + 5, 0));
  ASSERT_FALSE(h2.update(msg2.data() + 5, msg2.size() - 5));
  ASSERT_FALSE(h2.final(out));
  EXPECT_EQ(hex(out, 20), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
}

// RFC 6070.
TEST(Crypto, Pbkdf2KnownAnswers) {
  struct Case {
    std::string password, salt;
    uint32_t iterations;
    size_t len;
    std::string want;
  } cases[] = {
      {"password", "salt", 1, 20, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
      {"password", "salt", 4096, 20, "4b007901b765489abead49d926f721d065a429c1"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out(c.len);
    auto salt = bytes(c.salt);
    ASSERT_FALSE(pbkdf2SHA1(c.password, salt.data(), salt.size(), c.iterations, out.data(), out.size()));
    EXPECT_EQ(hex(out.data(), out.size()), c.want) << c.password;
  }
}

TEST(Crypto, RandomBytesDiffer) {
  uint8_t a[32] = {}, b[32] = {};
  ASSERT_FALSE(randomBytes(a, sizeof a));
  ASSERT_FALSE(randomBytes(b, sizeof b));
  EXPECT_NE(hex(a, 32), hex(b, 32));
}

// FIPS 180-4 examples; pieces of any size give the digest of the whole.
TEST(Crypto, Sha256KnownAnswersInPieces) {
  std::string hexOut;
  ASSERT_FALSE(sha256Hex("", hexOut));
  EXPECT_EQ(hexOut, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  ASSERT_FALSE(sha256Hex("abc", hexOut));
  EXPECT_EQ(hexOut, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  std::string million(1000000, 'a');
  Sha256 h;
  ASSERT_FALSE(h.init());
  for (size_t at = 0, step = 1; at < million.size(); at += step, step = step * 3 + 1)
    ASSERT_FALSE(h.update(million.data() + at, std::min(step, million.size() - at)));
  uint8_t digest[Sha256::size];
  ASSERT_FALSE(h.final(digest));
  EXPECT_EQ(hex(digest, sizeof digest), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}
