#include <gtest/gtest.h>

#include <algorithm>

#include "osenv.h"
#include "paths.h"
#include "program.h"
#include "registry.h"
#include "test_util.h"
#include "uninstall_entry.h"

using namespace arcadel;

namespace {

// On Linux a registry stand-in of its own; on Windows the real current user's
// hive, where the entry is removed again.
struct RegistryEnv {
  TempDir base;
  ScopedEnv registry{"ARCADEL_REGISTRY", base / "registry"};
  ~RegistryEnv() {
    bool existed;
    (void)unregisterUninstall(existed);  // the test's own entry, if it left one
  }
};

std::vector<RegValue> entry() {
  std::vector<RegValue> values;
  EXPECT_FALSE(regValues(RegHive::CurrentUser, uninstallKey, RegView::Bits64, values));
  return values;
}

std::string describe(const std::vector<RegValue>& values) {
  std::string out;
  for (const RegValue& v : values) {
    out += v.name + "=" + (v.isDword ? "dword:" + std::to_string(v.dword) : v.text) + "\n";
  }
  return out;
}

std::string sorted(const std::string& lines) {
  std::vector<std::string> v = split(lines, "\n");
  std::sort(v.begin(), v.end());
  return join(v, "\n");
}

}  // namespace

TEST(UninstallEntry, WrittenOverwrittenAndDeleted) {
  RegistryEnv env;
  bool existed = false;
  ASSERT_FALSE(unregisterUninstall(existed));
  std::string dir = onWindows() ? "C:\\ProgramData\\Arcadel" : "/var/lib/Arcadel";
  std::string exe = joinPath(dir, "arcadel.exe");
  ASSERT_FALSE(registerUninstall(exe));
  std::string want =
      "DisplayName=Arcadel (copia de seguridad de Gesden)\nPublisher=Velmora\nDisplayVersion=" + std::string(version) +
      "\nDisplayIcon=" + exe + "\nInstallLocation=" + dir + "\nUninstallString=\"" + exe +
      "\" desinstalar --pausa\nNoModify=dword:1\nNoRepair=dword:1\n";
  EXPECT_EQ(sorted(describe(entry())), sorted(want));

  // Another path overwrites the three values in place; the entry stays single.
  std::string other = joinPath(onWindows() ? "D:\\Clínica Dental\\" : "/srv/Clínica Dental/", "arcadel.exe");
  ASSERT_FALSE(registerUninstall(other));
  std::vector<RegValue> values = entry();
  EXPECT_EQ(values.size(), 8u);
  std::string text = describe(values);
  EXPECT_NE(text.find("DisplayIcon=" + other + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("InstallLocation=" + dirName(other) + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("UninstallString=\"" + other + "\" desinstalar --pausa\n"), std::string::npos) << text;

  EXPECT_FALSE(unregisterUninstall(existed));
  EXPECT_TRUE(existed);
  EXPECT_FALSE(unregisterUninstall(existed));
  EXPECT_FALSE(existed);
  std::vector<RegValue> none;
  Err e = regValues(RegHive::CurrentUser, uninstallKey, RegView::Bits64, none);
  EXPECT_TRUE(e);
  EXPECT_EQ(sysCodeOf(e), regKeyMissing);
}

TEST(UninstallEntry, ValuesLeftByAnEarlierRunStay) {
  RegistryEnv env;
  bool existed = false;
  ASSERT_FALSE(unregisterUninstall(existed));
  {
    RegKey k;
    ASSERT_FALSE(regCreateKey(RegHive::CurrentUser, uninstallKey, k));
    ASSERT_FALSE(regSetDword(k, "EstimatedSize", 2048));
    ASSERT_FALSE(regSetString(k, "displayname", "Arcadel viejo"));
  }
  ASSERT_FALSE(registerUninstall(onWindows() ? "C:\\x\\arcadel.exe" : "/x/arcadel.exe"));
  std::string text = describe(entry());
  EXPECT_NE(text.find("EstimatedSize=dword:2048\n"), std::string::npos) << text;
  // Value names ignore letter case: the old one is overwritten, not doubled.
  EXPECT_EQ(text.find("Arcadel viejo"), std::string::npos) << text;
  EXPECT_EQ(entry().size(), 9u) << text;
}
