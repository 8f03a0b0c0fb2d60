// DPAPI as the sealing layer calls it.
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include "base64.h"
#include "secret.h"

using namespace arcadel;

TEST(SecretWindows, BlobCarriesTheDescriptionAndOpensWithoutEntropy) {
  std::string sealed;
  ASSERT_FALSE(seal("clave", sealed));
  std::string blob;
  ASSERT_TRUE(base64Decode(sealed.substr(6), blob));
  DATA_BLOB in{DWORD(blob.size()), reinterpret_cast<BYTE*>(blob.data())};
  DATA_BLOB out{};
  wchar_t* description = nullptr;
  ASSERT_TRUE(CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.pbData), out.cbData), "clave");
  ASSERT_NE(description, nullptr);
  EXPECT_EQ(std::wstring(description), L"Arcadel");
  LocalFree(description);
  LocalFree(out.pbData);
}
