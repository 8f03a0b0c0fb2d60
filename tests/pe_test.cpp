#include <gtest/gtest.h>

#include "fs.h"
#include "osenv.h"
#include "pe.h"
#include "test_util.h"

using namespace arcadel;

namespace {

void put16(std::string& b, size_t at, uint16_t v) {
  b[at] = char(v & 0xFF);
  b[at + 1] = char(v >> 8);
}
void put32(std::string& b, size_t at, uint32_t v) {
  put16(b, at, uint16_t(v & 0xFFFF));
  put16(b, at + 2, uint16_t(v >> 16));
}

// The headers of a small 64-bit console program: DOS header, "PE\0\0" at 0x80,
// the file header, and the optional header at 0x98 (checksum at +64,
// subsystem at +68), with some made-up bytes after them.
constexpr size_t optionalAt = 0x98;
std::string tinyProgram(uint16_t magic = 0x20B, uint32_t checksum = 0) {
  std::string b(0x400, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 0x3C, 0x80);
  b.replace(0x80, 4, std::string("PE\0\0", 4));
  put16(b, 0x84, 0x8664);
  put16(b, 0x80 + 20, 240);
  put16(b, optionalAt, magic);
  put32(b, optionalAt + 64, checksum);
  put16(b, optionalAt + 68, peSubsystemConsole);
  for (size_t i = 0x200; i < b.size(); i++) b[i] = char(i * 7 + 3);
  return b;
}

std::vector<size_t> differences(const std::string& a, const std::string& b) {
  std::vector<size_t> at;
  for (size_t i = 0; i < a.size() && i < b.size(); i++)
    if (a[i] != b[i]) at.push_back(i);
  return at;
}

}  // namespace

TEST(Pe, SubsystemIsTheOnlyFieldThatChanges) {
  for (uint16_t magic : {uint16_t(0x10B), uint16_t(0x20B)}) {
    std::string console = tinyProgram(magic), image = console;
    uint16_t sub = 0;
    ASSERT_FALSE(peSubsystem(image, sub));
    EXPECT_EQ(sub, peSubsystemConsole);
    ASSERT_FALSE(setPeSubsystem(image, peSubsystemGui));
    ASSERT_FALSE(peSubsystem(image, sub));
    EXPECT_EQ(sub, peSubsystemGui);
    EXPECT_EQ(image.size(), console.size());
    EXPECT_EQ(differences(console, image), (std::vector<size_t>{optionalAt + 68}));
  }
}

// An image that carries a checksum keeps a valid one.
TEST(Pe, ChecksumFollowsTheChange) {
  std::string image = tinyProgram(0x20B, 1);
  put32(image, optionalAt + 64, peChecksum(image));
  uint32_t before = peChecksum(image);
  ASSERT_FALSE(setPeSubsystem(image, peSubsystemGui));
  uint32_t stored = uint32_t(uint8_t(image[optionalAt + 64])) | uint32_t(uint8_t(image[optionalAt + 65])) << 8 |
                    uint32_t(uint8_t(image[optionalAt + 66])) << 16 | uint32_t(uint8_t(image[optionalAt + 67])) << 24;
  EXPECT_EQ(stored, peChecksum(image));
  // The subsystem word went from 3 to 2: the folded sum is one less.
  EXPECT_EQ(stored, before - 1);
}

TEST(Pe, RefusesWhatIsNoWindowsProgram) {
  std::string noMz = tinyProgram();
  noMz[0] = 'X';
  std::string farHeader = tinyProgram();
  put32(farHeader, 0x3C, 0x10000);
  std::string noPe = tinyProgram();
  noPe[0x81] = 'X';
  std::string shortOptional = tinyProgram();
  put16(shortOptional, 0x80 + 20, 60);
  std::string badMagic = tinyProgram(0x107);
  for (std::string image :
       {std::string("MZ"), noMz, farHeader, noPe, shortOptional, badMagic, tinyProgram().substr(0, 0x100)}) {
    std::string before = image;
    uint16_t sub = 0;
    EXPECT_TRUE(peSubsystem(image, sub));
    EXPECT_TRUE(setPeSubsystem(image, peSubsystemGui));
    EXPECT_EQ(image, before);
  }
}

// The program that runs these tests was linked like arcadel.exe: its twin for
// the nightly task differs in the subsystem alone.
TEST(Pe, WindowlessTwinOfThisProgram) {
  std::string self, image;
  ASSERT_FALSE(executablePath(self));
  ASSERT_FALSE(readFile(self, image));
  std::string twin = image;
  ASSERT_FALSE(windowlessProgram(twin));
  if (!onWindows()) {
    EXPECT_EQ(twin, image);  // a Linux program has no subsystem
    return;
  }
  uint16_t sub = 0;
  ASSERT_FALSE(peSubsystem(image, sub));
  EXPECT_EQ(sub, peSubsystemConsole);
  ASSERT_FALSE(peSubsystem(twin, sub));
  EXPECT_EQ(sub, peSubsystemGui);
  ASSERT_EQ(twin.size(), image.size());
  // The linker wrote a checksum: ours agrees with it, and the twin's is computed again.
  size_t optional = size_t(uint8_t(image[0x3C])) + (size_t(uint8_t(image[0x3D])) << 8) + 24;
  auto stored = [&](const std::string& b) {
    return uint32_t(uint8_t(b[optional + 64])) | uint32_t(uint8_t(b[optional + 65])) << 8 |
           uint32_t(uint8_t(b[optional + 66])) << 16 | uint32_t(uint8_t(b[optional + 67])) << 24;
  };
  ASSERT_NE(stored(image), 0u);
  EXPECT_EQ(stored(image), peChecksum(image));
  EXPECT_EQ(stored(twin), peChecksum(twin));
  for (size_t at : differences(image, twin)) EXPECT_TRUE(at >= optional + 64 && at < optional + 70) << at;
}
