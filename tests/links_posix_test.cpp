#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fs.h"
#include "links.h"
#include "test_util.h"

namespace arcadel {

bool makeLink(const std::string& target, const std::string& link, bool, std::string& why) {
  if (::symlink(target.c_str(), link.c_str()) == 0) return true;
  why = std::strerror(errno);
  return false;
}

void removeLink(const std::string& link) { ::unlink(link.c_str()); }

}  // namespace arcadel

using namespace arcadel;

TEST(TestLinks, AreLinksToTheFileLayer) {
  TempDir t;
  must(mkdirAll(t / "carpeta"));
  must(writeFile(t / "archivo", "x"));
  std::string why;
  for (bool file : {false, true}) {
    std::string link = t / (file ? "enlace-archivo" : "enlace-carpeta");
    ASSERT_TRUE(makeLink(t / (file ? "archivo" : "carpeta"), link, file, why)) << why;
    FileInfo info;
    ASSERT_FALSE(statPath(link, info));
    EXPECT_TRUE(info.isLink);
    removeLink(link);
    EXPECT_FALSE(pathExists(link));
  }
  EXPECT_TRUE(pathExists(t / "carpeta"));
  EXPECT_TRUE(pathExists(t / "archivo"));
}
