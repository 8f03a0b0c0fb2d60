// The Linux stand-in for DPAPI: the per-user key file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "fs.h"
#include "secret.h"
#include "test_util.h"
#include "text.h"

using namespace arcadel;

namespace {

struct SealKeyTest : testing::Test {
  TempDir tmp;
  ScopedEnv homeVar{"HOME", tmp / "ana"};
  ScopedEnv xdgVar{"XDG_CONFIG_HOME", static_cast<const std::string*>(nullptr)};
  std::string keyPath() const { return tmp / "ana/.config/arcadel/seal.key"; }
};

int modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return int(st.st_mode & 07777);
}

}  // namespace

TEST_F(SealKeyTest, KeyIsCreatedOnceAndKeptPrivate) {
  std::string sealed = mustSeal("uno");
  std::string key;
  ASSERT_FALSE(readFile(keyPath(), key));
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(modeOf(keyPath()), 0600);
  EXPECT_EQ(modeOf(tmp / "ana/.config/arcadel"), 0700);
  mustSeal("dos");
  std::string again;
  ASSERT_FALSE(readFile(keyPath(), again));
  EXPECT_EQ(again, key);
  // The key itself never appears in the sealed text.
  EXPECT_EQ(sealed.find(key), std::string::npos);
}

TEST_F(SealKeyTest, AnotherHomeIsAnotherUser) {
  std::string sealed = mustSeal("secreto");
  std::string out;
  {
    // A home without a key, then one with a key of its own.
    ScopedEnv other("HOME", tmp / "luis");
    Err e = unseal(sealed, out);
    ASSERT_TRUE(e);
    EXPECT_TRUE(startsWith(e.text(),
                           "DPAPI no deja abrir la contraseña guardada (¿se configuró con otro usuario de Windows?): "))
        << e.text();
    EXPECT_FALSE(pathExists(tmp / "luis/.config")) << "unsealing creates no key";
    mustSeal("suyo");
    e = unseal(sealed, out);
    ASSERT_TRUE(e);
    EXPECT_TRUE(startsWith(e.text(),
                           "DPAPI no deja abrir la contraseña guardada (¿se configuró con otro usuario de Windows?): "))
        << e.text();
    EXPECT_EQ(out, "");
  }
  EXPECT_FALSE(unseal(sealed, out));
  EXPECT_EQ(out, "secreto");
}

TEST_F(SealKeyTest, ConfigHomeVariable) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", tmp / "xdg");
    mustSeal("x");
    EXPECT_TRUE(pathExists(tmp / "xdg/arcadel/seal.key"));
  }
  {
    // A relative value is not valid and is ignored.
    ScopedEnv xdg("XDG_CONFIG_HOME", std::string("relativo"));
    mustSeal("x");
    EXPECT_TRUE(pathExists(keyPath()));
    EXPECT_FALSE(pathExists("relativo"));
  }
  ScopedEnv noHome("HOME", static_cast<const std::string*>(nullptr));
  std::string sealed;
  Err e = seal("x", sealed);
  ASSERT_TRUE(e);
  EXPECT_TRUE(startsWith(e.text(), "DPAPI no pudo cifrar la contraseña: ")) << e.text();
}

TEST_F(SealKeyTest, KeyThatOthersCanReadIsRefused) {
  std::string sealed = mustSeal("x");
  ASSERT_EQ(::chmod(keyPath().c_str(), 0644), 0);
  std::string out;
  Err e = unseal(sealed, out);
  ASSERT_TRUE(e);
  EXPECT_TRUE(contains(e.text(), "mode 0600")) << e.text();
  EXPECT_TRUE(seal("x", out));
  // A folder left open is closed again before use.
  ASSERT_EQ(::chmod(keyPath().c_str(), 0600), 0);
  ASSERT_EQ(::chmod((tmp / "ana/.config/arcadel").c_str(), 0755), 0);
  EXPECT_FALSE(seal("x", out));
  EXPECT_EQ(modeOf(tmp / "ana/.config/arcadel"), 0700);
}

TEST_F(SealKeyTest, RacingFirstUsesEndWithOneKey) {
  constexpr int n = 8;
  std::vector<std::string> sealed(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; i++) threads.emplace_back([&sealed, i] { must(seal("carrera", sealed[i])); });
  for (auto& t : threads) t.join();
  for (const auto& s : sealed) {
    std::string out;
    Err e = unseal(s, out);
    EXPECT_FALSE(e) << e.text();
    EXPECT_EQ(out, "carrera");
  }
  std::vector<DirEntry> entries;
  ASSERT_FALSE(listDir(tmp / "ana/.config/arcadel", entries));
  ASSERT_EQ(entries.size(), 1u) << "no temporary files left";
  EXPECT_EQ(entries[0].name, "seal.key");
}

// The death test's child runs the test afresh with its own folder and ends in
// exit(), so it removes that folder on its way out.
static std::string childFolder;
static void removeChildFolder() { (void)removeAll(childFolder); }

TEST_F(SealKeyTest, MustSealEndsTheProcessWhenSealingFails) {
  ASSERT_FALSE(writeFile(tmp / "fichero", "no es una carpeta"));
  ScopedEnv xdg("XDG_CONFIG_HOME", tmp / "fichero");
  std::string sealed;
  Err e = seal("x", sealed);
  ASSERT_TRUE(e);
  EXPECT_EQ(sysCodeOf(e), ENOTDIR);
  EXPECT_EQ(sealed, "");
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        childFolder = tmp.path;
        std::atexit(removeChildFolder);
        mustSeal("x");
      },
      testing::ExitedWithCode(1),
      "^no se pudo proteger el secreto: DPAPI no pudo cifrar la contraseña: no se pudo crear la carpeta(\n  | "
      ").*/fichero: not a directory\n$");
}
