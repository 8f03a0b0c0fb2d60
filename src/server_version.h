// Which SQL Server a connection reaches, and what differs between the versions
// a clinic may still run: the program asks once per connection where it
// matters and uses the forms that version has.
#pragma once

#include <cstdint>
#include <string>

#include "db.h"
#include "error.h"

namespace arcadel {

struct ServerVersion {
  int major = 0, minor = 0, build = 0;
  std::string text;  // ProductVersion as the server gives it: "10.50.6000.34"
};

// A server of today, for callers that have not asked (tests, the statement texts).
inline ServerVersion modernServer() { return {16, 0, 0, "16.0"}; }

// "10.50.6000.34" and the like; false for anything else.
bool parseProductVersion(const std::string& text, ServerVersion& v);
// SERVERPROPERTY('ProductVersion') of the connected server.
Err serverVersion(const Context& ctx, DB& db, ServerVersion& v);

// SQL Server 2008 (10.0) and later; 2005 lacks what the backup relies on.
bool supportedVersion(const ServerVersion& v);
// "SQL Server 2008 R2", "SQL Server 2019", ... (the release of the major and minor numbers).
std::string versionName(const ServerVersion& v);

// ALTER ROLE ... ADD MEMBER, IS_ROLEMEMBER and sys.dm_exec_sessions.database_id
// came with SQL Server 2012; before it: sp_addrolemember, IS_MEMBER and
// sys.sysprocesses.dbid.
bool hasAlterRoleMember(const ServerVersion& v);
bool hasSessionDatabaseId(const ServerVersion& v);
// sys.dm_server_services came with SQL Server 2008 R2 SP1 (10.50.2500);
// before it the service's account is read from the registry.
bool hasServerServicesView(const ServerVersion& v);

// The data files a database of SQL Server Express may have in all (the log
// and backups do not count): 4 GB on 2008, 10 GB from 2008 R2, 50 GB from 2025.
int64_t expressLimitBytes(const ServerVersion& v);

}  // namespace arcadel
