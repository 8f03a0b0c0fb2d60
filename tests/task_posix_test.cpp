#include <gtest/gtest.h>

#include "commands.h"
#include "fake_tools.h"
#include "state.h"
#include "task.h"
#include "test_util.h"

using namespace arcadel;

namespace {

using Calls = std::vector<std::vector<std::string>>;

// A state directory of its own and the fake schtasks first on PATH.
struct TaskEnv {
  TempDir base;
  ScopedEnv programData{"ProgramData", base.path};
  ScopedEnv domain{"USERDOMAIN", "CLÍNICA"};
  ScopedEnv user{"USERNAME", "recepción😀"};
  FakeTools fakes;
  TaskEnv() { must(mkdirAll(stateDir())); }
  std::string xmlPath() const { return joinPath(stateDir(), "tarea.xml"); }
  std::vector<std::string> create() const { return {"/Create", "/TN", "Arcadel", "/XML", xmlPath(), "/F"}; }
};

size_t count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) n++;
  return n;
}

}  // namespace

TEST(InstallTask, WritesTheDefinitionAndRemovesIt) {
  TaskEnv env;
  std::string exe = env.base / "R&D/arcadel.exe";
  ASSERT_FALSE(installTask(exe));
  EXPECT_EQ(env.fakes.calls("schtasks"), Calls{env.create()});
  EXPECT_FALSE(pathExists(env.xmlPath()));

  std::string xml = env.fakes.file("schtasks.xml");
  EXPECT_EQ(xml.substr(0, 4), std::string("\xFF\xFE<\0", 4));
  EXPECT_EQ(xml, utf16le(taskDefinition("CLÍNICA\\recepción😀", exe)));
  // The user outside the BMP is a surrogate pair in both UserId elements; the path's "&" is escaped.
  EXPECT_EQ(count(xml, utf16le("<UserId>CLÍNICA\\recepción😀</UserId>").substr(2)), 2u);
  EXPECT_EQ(count(xml, utf16le("<Command>" + env.base.path + "/R&amp;D/arcadel.exe</Command>").substr(2)), 1u);
  EXPECT_EQ(count(xml, utf16le("<WorkingDirectory>" + env.base.path + "/R&amp;D</WorkingDirectory>").substr(2)), 1u);
}

TEST(InstallTask, SecondCallReplacesTheTask) {
  TaskEnv env;
  ASSERT_FALSE(installTask("/primera/arcadel.exe"));
  ASSERT_FALSE(installTask("/segunda/arcadel.exe"));
  std::string task = env.fakes.file("tasks/Arcadel");
  EXPECT_EQ(task, utf16le(taskDefinition("CLÍNICA\\recepción😀", "/segunda/arcadel.exe")));
  EXPECT_EQ(env.fakes.calls("schtasks"), (Calls{env.create(), env.create()}));
}

TEST(InstallTask, FailuresCarryTheToolOutput) {
  TaskEnv env;
  {
    ScopedEnv code("FAKE_SCHTASKS_EXIT_CREATE", "1");
    ScopedEnv out("FAKE_SCHTASKS_OUTPUT_CREATE", "\r\nERROR: Acceso denegado.\r\n\r\n");
    EXPECT_EQ(installTask("/x/arcadel.exe").text(),
              "schtasks /Create: terminó con el código 1: ERROR: Acceso denegado.");
    EXPECT_FALSE(pathExists(env.xmlPath()));
    EXPECT_FALSE(env.fakes.file("schtasks.xml").empty());  // the tool did get the file
  }
  ScopedEnv noTools("PATH", env.base / "vacio");
  EXPECT_EQ(installTask("/x/arcadel.exe").text(),
            R"(schtasks /Create: exec: "schtasks": executable file not found in $PATH)");
  EXPECT_FALSE(pathExists(env.xmlPath()));
}

TEST(InstallTask, UnwritableDefinitionRunsNothing) {
  TaskEnv env;
  ASSERT_FALSE(writeFile(env.base / "ocupado", "x"));
  ScopedEnv programData("ProgramData", env.base / "ocupado");  // the state directory cannot exist
  EXPECT_TRUE(installTask("/x/arcadel.exe"));
  EXPECT_EQ(env.fakes.calls("schtasks"), Calls{});
}

TEST(Task, RunQueryAndRemove) {
  TaskEnv env;
  Calls query{{"/Query", "/TN", "Arcadel"}};
  // Without the task.
  EXPECT_FALSE(taskExists());
  EXPECT_EQ(runTaskNow().text(),
            "schtasks /Run: terminó con el código 1: ERROR: El sistema no puede encontrar el archivo especificado.");
  bool existed = true;
  EXPECT_FALSE(removeTask(existed));
  EXPECT_FALSE(existed);
  EXPECT_EQ(env.fakes.calls("schtasks"), (Calls{query[0], {"/Run", "/TN", "Arcadel"}, query[0]}));  // no /Delete

  ASSERT_FALSE(installTask("/x/arcadel.exe"));
  EXPECT_TRUE(taskExists());
  EXPECT_FALSE(runTaskNow());
  {
    ScopedEnv code("FAKE_SCHTASKS_EXIT_DELETE", "1");
    ScopedEnv out("FAKE_SCHTASKS_OUTPUT_DELETE", "\n  Acceso denegado.\r\n");
    EXPECT_EQ(removeTask(existed).text(), "Acceso denegado.");
    EXPECT_TRUE(existed);
  }
  {
    // A refusal without a word still says something.
    ScopedEnv code("FAKE_SCHTASKS_EXIT_DELETE", "5");
    ScopedEnv out("FAKE_SCHTASKS_OUTPUT_DELETE", " \r\n");
    EXPECT_EQ(removeTask(existed).text(), "terminó con el código 5");
  }
  EXPECT_FALSE(removeTask(existed));
  EXPECT_TRUE(existed);
  EXPECT_EQ(env.fakes.calls("schtasks").back(), (std::vector<std::string>{"/Delete", "/TN", "Arcadel", "/F"}));
  EXPECT_FALSE(taskExists());

  ScopedEnv noTools("PATH", env.base / "vacio");
  EXPECT_FALSE(taskExists());
  EXPECT_FALSE(removeTask(existed));
  EXPECT_FALSE(existed);
  EXPECT_EQ(runTaskNow().text(), R"(schtasks /Run: exec: "schtasks": executable file not found in $PATH)");
}
