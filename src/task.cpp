/*
 * Registers, starts, looks up and deletes one Windows scheduled task by running schtasks and
 * turning its result into an Err. Installation builds the task as XML, encodes it as UTF-16LE,
 * writes it to a file limited to the current user's SID, has schtasks read that file and then
 * removes it. The other operations need only the task's name. Nothing is remembered between calls,
 * so whether the task exists is asked of the system anew.
 */
#include "task.h"

#include "access.h"
#include "commands.h"
#include "fs.h"
#include "osenv.h"
#include "paths.h"
#include "subprocess.h"
#include "state.h"
#include "text.h"

namespace arcadel {

// Creation, start, query and deletion must agree on this name; after a change, a task installed
// under the earlier name would no longer be found.
const char* const taskName = "Arcadel";

// The apostrophe passes through unchanged, so the result suits element text and attributes in
// double quotes, not attributes in single quotes.
std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// FF FE is U+FEFF in little-endian order and must come first, since the XML declares UTF-16 and
// the reader takes the byte order from it.
std::string utf16le(std::string_view s) { return "\xFF\xFE" + utf16leBytes(s); }

std::string taskDefinition(std::string_view user, std::string_view exe) {
  std::string u = xmlEscape(user), command = xmlEscape(exe), workDir = xmlEscape(dirName(exe));
  // Starts daily at 00:30 and ten minutes after the user logs on; IgnoreNew drops a start while a
  // run is still going, and StartWhenAvailable makes up for a missed time. InteractiveToken needs
  // no stored password but runs only while the user is logged on.
  return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
         "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
         "  <RegistrationInfo>\n"
         "    <Description>Arcadel: copia diaria cifrada de la base de datos de Gesden (solo lectura de Gesden; "
         "COPY_ONLY).</Description>\n"
         "  </RegistrationInfo>\n"
         "  <Triggers>\n"
         "    <CalendarTrigger>\n"
         "      <StartBoundary>2026-01-01T00:30:00</StartBoundary>\n"
         "      <Enabled>true</Enabled>\n"
         "      <ScheduleByDay><DaysInterval>1</DaysInterval></ScheduleByDay>\n"
         "    </CalendarTrigger>\n"
         "    <LogonTrigger>\n"
         "      <Enabled>true</Enabled>\n"
         "      <UserId>" +
         u +
         "</UserId>\n"
         "      <Delay>PT10M</Delay>\n"
         "    </LogonTrigger>\n"
         "  </Triggers>\n"
         "  <Principals>\n"
         "    <Principal id=\"Author\">\n"
         "      <UserId>" +
         u +
         "</UserId>\n"
         "      <LogonType>InteractiveToken</LogonType>\n"
         "      <RunLevel>LeastPrivilege</RunLevel>\n"
         "    </Principal>\n"
         "  </Principals>\n"
         "  <Settings>\n"
         "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
         "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
         "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
         "    <StartWhenAvailable>true</StartWhenAvailable>\n"
         "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n"
         "    <IdleSettings><StopOnIdleEnd>false</StopOnIdleEnd><RestartOnIdle>false</RestartOnIdle></IdleSettings>\n"
         "    <AllowStartOnDemand>true</AllowStartOnDemand>\n"
         "    <Enabled>true</Enabled>\n"
         "    <Hidden>false</Hidden>\n"
         "    <ExecutionTimeLimit>PT2H</ExecutionTimeLimit>\n"
         "    <Priority>7</Priority>\n"
         "    <RestartOnFailure><Interval>PT10M</Interval><Count>1</Count></RestartOnFailure>\n"
         "  </Settings>\n"
         "  <Actions Context=\"Author\">\n"
         "    <Exec>\n"
         "      <Command>" +
         command +
         "</Command>\n"
         "      <Arguments>ahora</Arguments>\n"
         "      <WorkingDirectory>" +
         workDir +
         "</WorkingDirectory>\n"
         "    </Exec>\n"
         "  </Actions>\n"
         "</Task>";
}

Err installTask(const std::string& exe) {
  std::string user = getEnv("USERDOMAIN") + "\\" + getEnv("USERNAME");
  std::string xmlPath = taskDefinitionPath();
  std::string sid;
  // Asked for before anything is written, so a failure here leaves no file behind.
  if (Err e = currentUserSid(sid)) return e;
  // Created anew, never written into a file that someone else left there,
  // and only readable by the user until schtasks has read it.
  if (Err e = writeFileWithAccess(xmlPath, utf16le(taskDefinition(user, exe)), stateFileAccess(sid))) {
    (void)removeFile(xmlPath);  // best effort: a partly written file must not stay either
    return e;
  }
  std::string out;
  // /F replaces an existing task without asking. The result is kept rather than returned at once,
  // because the file has to go after a failure too.
  Err err = runCombined("schtasks", {"/Create", "/TN", taskName, "/XML", xmlPath, "/F"}, out);
  (void)removeFile(xmlPath);  // best effort: uninstall removes a leftover
  if (err) return toolError("schtasks /Create", err, out);
  return {};
}

Err runTaskNow() {
  std::string out;
  if (Err err = runCombined("schtasks", {"/Run", "/TN", taskName}, out)) return toolError("schtasks /Run", err, out);
  return {};
}

bool taskExists() {
  ProcessResult r;
  return !runProcess("schtasks", {"/Query", "/TN", taskName}, Output::Discard, r);
}

Err removeTask(bool& existed) {
  existed = taskExists();
  // A missing task counts as success, so removal can be repeated; existed is already set and holds
  // even when the deletion fails.
  if (!existed) return {};
  std::string out;
  if (Err e = runCombined("schtasks", {"/Delete", "/TN", taskName, "/F"}, out)) {
    // Without any output the line would give no reason at all.
    std::string text = trimSpace(out);
    return text.empty() ? e : wrapError(text, e);
  }
  return {};
}

}  // namespace arcadel
