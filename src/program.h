// Program-wide values shared by the commands.
#pragma once

#include <cstdint>
#include <functional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "text.h"

namespace arcadel {

extern const char* const version;  // "0.3.1"

// A destination for text; writes that fail are ignored.
using Writer = std::function<void(std::string_view)>;

// Installer pages and the progress bar: always the standard output.
extern Writer screenOut;
// Output of setup and the restore test; the installer captures it while it runs them.
extern Writer uiOut;
// The run log; the standard error until the log file is opened.
extern Writer logw;
// When on, log lines go to the log file only (the installer's pages own the console).
extern bool quietLog;
// Progress of the long operations: label, steps done, steps in all.
// The installer draws it as a bar; the commands run at a prompt or by the task pass noProgress.
using ProgressHook = std::function<void(const std::string& label, int64_t done, int64_t total)>;
void noProgress(const std::string& label, int64_t done, int64_t total);

// The instance of Gesden's databases unless another is named.
inline constexpr const char* defaultServer = "localhost\\INFOMED";
// The program's SQL login, which may back up and nothing more.
inline constexpr const char* backupLoginName = "copia_arcadel";
// The database that is restored and compared; every other one is verified only;
// the nightly run counts the rows of its tables around its backup.
inline constexpr const char* mainDatabase = "GELITE";
// The tables whose rows are counted in both databases, in this order.
extern const std::vector<std::string> testTables;
// Who may install and run Arcadel, in the same words on every page and message
// that meets the wrong Windows user.
inline constexpr const char* receptionUserRule =
    "Arcadel se instala y se usa desde el usuario de Windows que se queda abierto en recepción. Ese usuario tiene "
    "que ser administrador (sysadmin) del SQL Server de Gesden y, mientras se instala, administrador de este "
    "ordenador.";
// The scratch database of the restore test; it exists only while one runs.
inline constexpr const char* scratchDatabase = "GELITE_PRUEBA_COPIA";

// Safe SQL identifier: the database names the program handles.
extern const std::regex ident;
// The program's own SQL logins.
extern const std::regex ownLogin;

extern const Err ErrBadPassword;
extern const Err errLoginRefused;
extern const Err errUACDeclined;

// The standard output and error in force now (they follow the console setup);
// at a console, every line wider than its window re-flowed under its indent.
void stdoutWriter(std::string_view text);
void stderrWriter(std::string_view text);

// Writes a formatted text to a writer.
template <class... A>
void fprint(const Writer& w, std::string_view fmt, const A&... args) {
  w(format(fmt, args...));
}
// Writes values as items: separated by one blank, ended by a line feed.
template <class... A>
void printItems(const Writer& w, const A&... args) {
  w(itemsLine(args...));
}

}  // namespace arcadel
