// Windows only: folders created with their security descriptor in place.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "access.h"
#include "test_util.h"
#include "wide_win32.h"

using namespace arcadel;

namespace {

// The access list of path as the system gives it back, in SDDL.
std::string daclOf(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring w = widen(path);
  if (GetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &sd) != ERROR_SUCCESS)
    return "?";
  wchar_t* text = nullptr;
  std::string out = "?";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                           nullptr)) {
    out = narrow(text);
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

// The same list made from our own text by the system, for comparison.
std::string daclOfText(const std::string& text) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(text).c_str(), SDDL_REVISION_1, &sd, nullptr))
    return "!";
  wchar_t* back = nullptr;
  std::string out = "!";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &back,
                                                           nullptr)) {
    out = narrow(back);
    LocalFree(back);
  }
  LocalFree(sd);
  return out;
}

}  // namespace

// The folder carries the protected list from its creation: nothing inherited
// from the parent, which any user could have written into.
TEST(TrustWindows, CreatedWithItsDescriptor) {
  TempDir t;
  std::string user;
  ASSERT_FALSE(currentUserSid(user));
  for (const FolderAccess& access : {stagingAccess(user), stateDirAccess(user)}) {
    std::string dir = t / (access.owner.empty() ? "temporal" : "Arcadel");
    SCOPED_TRACE(dir);
    ASSERT_FALSE(createDirWithAccess(dir, access));
    std::string expected = daclOfText(sddl(access));
    EXPECT_EQ(expected.rfind("D:P", 0), 0u) << expected;
    EXPECT_EQ(daclOf(dir), expected);
    std::string owner;
    ASSERT_FALSE(ownerSidOf(dir, owner));
    EXPECT_FALSE(owner.empty());
    EXPECT_TRUE(createDirWithAccess(dir, access));  // never over an existing one
  }
}
