// The installer wizard ("instalar", and a double click): five pages that find
// Gesden's SQL Server, agree the copy password and the folder, run setup, the
// first backup and the restore test in this process, register the uninstall
// entry and explain the Google Drive upload. cmdInstall is in commands.h.
#pragma once

#include <string>
#include <vector>

#include "error.h"
#include "screen.h"

namespace arcadel {

struct installOpts {
  std::string server;        // "servidor": empty means search
  std::string dest;          // "carpeta": empty means the stored or the default folder
  std::string secondDest;    // "segunda-carpeta": the folder of a second copy (a USB disk); empty: asked, or none
  bool unattended = false;   // "sin-preguntas": ask nothing, password from COPIA_CONTRASENA
  bool pause = false;        // "pausa": wait for Enter before the window closes
  bool noTask = false;       // "sin-tarea"
  bool skipRestore = false;  // no option sets it
  // "usuario-windows": the SID of the Windows user who opened the wizard,
  // passed on by the wizard itself when it restarts with administrator rights.
  std::string callerSid;
};

// The wizard proper; args are the arguments cmdInstall received (they travel
// along on a restart with administrator rights). Returns the exit code.
int install(LineReader& in, const installOpts& o, const std::vector<std::string>& args);

// The failure page: what failed, what stays installed (when anything does),
// the last lines of detail for the technician and the path of the run log.
void failScreen(const std::string& what, const std::string& detail, const std::string& installed = "",
                const std::string& again = "");
// The last n lines of s, line feeds at its end ignored.
std::string lastLines(const std::string& s, size_t n);

// What a line typed at the folder prompt asks for.
enum class FolderAnswer { Keep, Take, Refuse };
// Blanks and then double quotes at both ends are dropped; an empty answer
// keeps the proposed folder; an absolute path is taken cleaned (windowsRules:
// a drive letter and a separator, or "\\" in front, cleaned with backslashes;
// otherwise a path that starts with "/"); anything else is refused.
FolderAnswer folderAnswer(const std::string& typed, bool windowsRules, std::string& folder);

// The sentence of page 5 on the room the copies will need in Google Drive,
// from the first archive's size and the retention text.
std::string cloudNeedSentence(int64_t archiveBytes, const std::string& retention);

// Why folder cannot hold the copies, as one sentence for the clinic; empty
// when it can. Its drive (windowsRules: the root X:\ or \\server\share) must exist,
// and the folder must be made (when missing) and take a small file, written
// and deleted again. What failed goes to the run log.
std::string destinationProblem(const std::string& folder, bool windowsRules);
// A folder to show as an example of a full path: on a second disk of this
// computer where there is one.
std::string exampleFolder(bool windowsRules);

// The arguments of the wizard's restart with administrator rights: the
// command word, "--pausa", the SID of the user who opened it (when known)
// and the arguments it received, unchanged.
std::vector<std::string> elevatedRestartArgs(const std::string& callerSid, const std::vector<std::string>& args);

}  // namespace arcadel
