// The uninstall command ("desinstalar"): removes the nightly task, the entry
// among Windows' installed applications, the backup login and its database
// users, the state files and, once the program has ended, the program itself.
// The archives stay unless asked otherwise; Gesden's data is never changed.
#pragma once

#include <string>
#include <vector>

#include "db.h"
#include "program.h"
#include "screen.h"
#include "state.h"
#include "subprocess.h"

namespace arcadel {

// One line of the report: the thing concerned and what happened to it; the
// result of a step that failed begins with "ERROR".
struct step {
  std::string what;
  std::string result;
  bool failed = false;
};
step failedStep(const std::string& what, const std::string& result);

// The report fits a console of 80 columns; results start at column 55.
constexpr size_t reportWidth = 80;
constexpr size_t resultColumn = 55;

// "  <what padded to 52 code points> <result>\n" when that fits in
// reportWidth (a longer what is kept whole, with one blank after it).
// Otherwise the result goes on in lines indented to resultColumn, wrapped at
// blanks; a what too long for its place stands on lines of its own first.
std::string reportLine(const step& s);
// The text as lines of at most reportWidth code points.
std::string reportParagraph(const std::string& text);

// The word that confirms, at a console, that the archives go too.
inline constexpr const char* deleteCopiesWord = "BORRAR";

struct UninstallOptions {
  bool deleteCopies = false;       // the archives too
  bool askBeforeDeleting = false;  // a console is attached: the archives go only after the typed word
  bool keepLogin = false;          // the backup login stays on the server
  bool keepProgram = false;        // the program file stays
  bool pause = false;              // wait for Enter before the window closes
  std::string server;              // empty: the configured instance, else the default one
  std::string callerSid;           // the Windows user who started the unelevated uninstall
};

// Uninstall restarts itself through the elevation prompt before it changes
// anything: on a clinic's computer only an elevated token is administrator of
// SQL Server. Not needed when the login stays.
bool uninstallNeedsElevation(const UninstallOptions& o, bool elevated);
// The arguments of that restart: the command word, the pause (the new window
// must stay open until the report is read), the SID of the user who started it
// (when it could be read) and the options given.
std::vector<std::string> uninstallRelaunchArgs(const std::string& callerSid, const std::vector<std::string>& args);

struct UninstallResult {
  int exitCode = 1;
  bool failed = false;  // a step failed; running uninstall again finishes the job
  std::vector<step> steps;
};

// Uninstall as the command runs it: the report to out.
UninstallResult runUninstall(const UninstallOptions& opts, LineReader& in, const Writer& out);

// Removes each of stateFileNames() in dir; a missing file is fine, every other
// failure appends a step with the file's full path. True when none failed.
bool removeStateFiles(const std::string& dir, std::vector<step>& steps);
// Removes the files and the empty subfolders of the staging folder, then the
// folder itself when it is empty. Failures are ignored.
void emptyStaging(const std::string& dir);

// What became of the backup login: the result of its report line, and
// whether the server could not be entered at all (code: errCode of that
// failure; "sin_conexion" when no server answered).
struct LoginRemoval {
  std::string result;
  bool failed = false;
  bool unreachable = false;
  std::string code = "";
};

// Whether the login line reads "no comprobado" instead of an error: without a
// configuration and without a server named, when no server answered (code
// "sin_conexion"); a server that answers and refuses is an error.
bool loginUnchecked(bool configRead, bool serverGiven, const std::string& code);

// The SQL script that removes the backup login and its users, for an
// administrator of SQL Server to run when uninstall could not enter; kept in
// the state directory (accessScriptPath), which uninstall never removes while
// it is needed, and where only administrators may write.
extern const char* const accessScriptName;
std::string accessScript(const Config& c);
// The result of the login line when the server could not be entered: the
// script written anew (whatever lay under its name removed first) and named,
// or why it could not be.
std::string cannotEnterResult(const Config& c, const std::string& code);

// Removes the backup login c.Login and its users in the databases, with one
// deadline of 60 seconds for all its database work. A login that is not one
// of the program's own is never connected to or touched.
LoginRemoval dropBackupLogin(const Config& c);
// The same within ctx, on db: the connection as the current Windows user is
// opened into db, which stays open for the caller's further work.
LoginRemoval dropBackupLogin(const Context& ctx, const Config& c, DB& db);

// Drops the scratch database of the restore test on db (open as the Windows
// user): "borrada", "no existía" or "ERROR: " and the error.
step dropScratchStep(const Context& ctx, DB& db, const std::string& staging);

// The installed copies that uninstall removes, whichever copy of the program
// runs it: the two in the program folder, and the two that an earlier version
// installed in the state directory.
std::vector<std::string> installedCopies();

// How the program goes: the installed copies that are not running go at once
// (now); the running one, when it is an installed copy, once the program has
// ended (later); then each of folders, when it is empty. A copy of the
// program that is not an installed one (downloaded by the technician) is never
// deleted: runningInstalled is false.
struct ProgramRemoval {
  std::vector<std::string> now, later, folders;
  bool runningInstalled = false;
};
ProgramRemoval planProgramRemoval(const std::string& exe, const std::vector<std::string>& installed,
                                  const std::vector<std::string>& folders);

// The detached process that waits a few seconds, deletes targets (errors
// ignored) and then each of dirs when it is empty. The paths travel in
// variables of the process's own environment, never in its command text; it
// starts in the system folder.
DetachedStart selfDeleteProcess(const std::vector<std::string>& targets, const std::vector<std::string>& dirs);
// The system's part of it: the program and the fixed command text that
// deletes the files named by the variables targetVars, then the folders named
// by dirVars. Every program it runs is named by its full path in the system
// folder (Linux: /bin).
void selfDeleteCommand(const std::vector<std::string>& targetVars, const std::vector<std::string>& dirVars,
                       DetachedStart& d);
// The command line of cmd.exe that does it on Windows (the same on both builds
// so that it can be checked anywhere): no AutoRun (/d), no delayed expansion
// (/v:off), and ping by the full path that pingVar holds.
std::string windowsSelfDeleteCommandLine(const std::vector<std::string>& targetVars,
                                         const std::vector<std::string>& dirVars, const std::string& pingVar);
// The variable that keeps cmd.exe from looking for a program in its current
// folder, as every child gets it.
extern const char* const noCurrentDirectorySearch;
// Its creation flags: no console window, yet a console of its own for ping
// (with DETACHED_PROCESS too, ping would open a window).
constexpr uint32_t selfDeleteFlags = createNoWindow;
// Starts the delayed deletion of targets and then of dirs; returns the step
// of the report.
step scheduleSelfDelete(const std::vector<std::string>& targets, const std::vector<std::string>& dirs);

}  // namespace arcadel
