// The setup command ("configurar"): the backup login, the folders, the copy
// password, the configuration file and the nightly task.
#pragma once

#include <string>
#include <vector>

#include "error.h"

namespace arcadel {

// The statements that create the backup login (or give it a new password) and
// map it, with db_backupoperator and db_denydatawriter, into each database, in
// order: the login statement first, then one statement per database. Values
// are written into the texts, so a login that is not one of the program's own,
// a password with anything but ASCII letters and digits, or a database name
// that is no safe identifier is refused with an error and no statement.
Err backupLoginStatements(const std::string& login, const std::string& password,
                          const std::vector<std::string>& databases, std::vector<std::string>& statements);

}  // namespace arcadel
