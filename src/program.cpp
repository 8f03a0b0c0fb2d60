#include "program.h"

#include "console.h"
#include "version.h"

namespace arcadel {

const char* const version = ARCADEL_VERSION;

namespace {

// At a console, lines wider than its window go on under their indent instead
// of being cut by the console at any letter; a pipe or a file gets them whole.
std::string shownAtConsole(std::string_view text) {
  size_t columns = consoleColumns();
  if (columns < 40) return std::string(text);
  return fitLines(text, columns);
}

}  // namespace

void stdoutWriter(std::string_view text) { writeStdout(shownAtConsole(text)); }
void stderrWriter(std::string_view text) { writeStderr(shownAtConsole(text)); }

Writer screenOut = stdoutWriter;
Writer uiOut = stdoutWriter;
Writer logw = stderrWriter;
bool quietLog = false;
void noProgress(const std::string&, int64_t, int64_t) {}

const std::vector<std::string> testTables = {"Pacientes", "DCitas", "TtosMed", "Presu", "PresuTto", "PagoCli"};

const std::regex ident("^[A-Za-z_][A-Za-z0-9_]{0,63}$");
const std::regex ownLogin("^copia_[a-z0-9_]{1,40}$");

const Err ErrBadPassword = newError("contraseña incorrecta");
const Err errLoginRefused = newError("SQL Server no acepta este usuario de Windows");
const Err errUACDeclined = newError("permiso de administrador rechazado");

}  // namespace arcadel
