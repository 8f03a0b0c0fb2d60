#include <gtest/gtest.h>

#include "task.h"
#include "test_util.h"
#include "text.h"

using namespace arcadel;

TEST(Task, XmlEscape) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"C:\\R&D\\arcadel.exe", "C:\\R&amp;D\\arcadel.exe"},
           {"<a href=\"x\">", "&lt;a href=&quot;x&quot;&gt;"},
           {"it's", "it's"},
           {"&amp; &lt;", "&amp;amp; &amp;lt;"},  // entities in the input are escaped again
           {"recepción😀", "recepción😀"},
       })
    EXPECT_EQ(xmlEscape(c.in), c.want) << c.in;
}

TEST(Task, Utf16le) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"", "\xFF\xFE"},
           {"<A", std::string("\xFF\xFE<\0A\0", 6)},
           {"ñ€", std::string("\xFF\xFE\xF1\x00\xAC\x20", 6)},
           {"a😀b", std::string("\xFF\xFE"
                               "a\0\x3D\xD8\x00\xDE"
                               "b\0",
                               10)},                          // a surrogate pair
           {"\xF4\x8F\xBF\xBF", "\xFF\xFE\xFF\xDB\xFF\xDF"},  // U+10FFFF
           {"\xFF"
            "a",
            std::string("\xFF\xFE\xFD\xFF"
                        "a\0",
                        6)},  // one U+FFFD per bad byte
           {"\xE2\x82", "\xFF\xFE\xFD\xFF\xFD\xFF"},
           {"\xED\xA0\x80", "\xFF\xFE\xFD\xFF\xFD\xFF\xFD\xFF"},  // an encoded surrogate is three bad bytes
       })
    EXPECT_EQ(utf16le(c.in), c.want) << quote(c.in);
}

TEST(Task, DefinitionText) {
  // The working directory is the command's folder by the platform's path rules.
  std::string exe = "/srv/R&D/arcadel.exe";
  std::string want = R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <Description>Arcadel: copia diaria cifrada de la base de datos de Gesden (solo lectura de Gesden; COPY_ONLY).</Description>
  </RegistrationInfo>
  <Triggers>
    <CalendarTrigger>
      <StartBoundary>2026-01-01T00:30:00</StartBoundary>
      <Enabled>true</Enabled>
      <ScheduleByDay><DaysInterval>1</DaysInterval></ScheduleByDay>
    </CalendarTrigger>
    <LogonTrigger>
      <Enabled>true</Enabled>
      <UserId>CLÍNICA\&lt;recepción&gt;</UserId>
      <Delay>PT10M</Delay>
    </LogonTrigger>
  </Triggers>
  <Principals>
    <Principal id="Author">
      <UserId>CLÍNICA\&lt;recepción&gt;</UserId>
      <LogonType>InteractiveToken</LogonType>
      <RunLevel>LeastPrivilege</RunLevel>
    </Principal>
  </Principals>
  <Settings>
    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>
    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>
    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>
    <StartWhenAvailable>true</StartWhenAvailable>
    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>
    <IdleSettings><StopOnIdleEnd>false</StopOnIdleEnd><RestartOnIdle>false</RestartOnIdle></IdleSettings>
    <AllowStartOnDemand>true</AllowStartOnDemand>
    <Enabled>true</Enabled>
    <Hidden>false</Hidden>
    <ExecutionTimeLimit>PT2H</ExecutionTimeLimit>
    <Priority>7</Priority>
    <RestartOnFailure><Interval>PT10M</Interval><Count>1</Count></RestartOnFailure>
  </Settings>
  <Actions Context="Author">
    <Exec>
      <Command>/srv/R&amp;D/arcadel.exe</Command>
      <Arguments>ahora</Arguments>
      <WorkingDirectory>{DIR}</WorkingDirectory>
    </Exec>
  </Actions>
</Task>)";
  size_t at = want.find("{DIR}");
  want.replace(at, 5, onWindows() ? "\\srv\\R&amp;D" : "/srv/R&amp;D");
  EXPECT_EQ(taskDefinition("CLÍNICA\\<recepción>", exe), want);
  if (onWindows()) {
    EXPECT_NE(taskDefinition("u", "C:\\ProgramData\\Arcadel\\arcadel.exe")
                  .find("<WorkingDirectory>C:\\ProgramData\\Arcadel</WorkingDirectory>"),
              std::string::npos);
  }
}
