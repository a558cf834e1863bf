// qvlrec audit: the audit trail of the recorder's database as a table.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "services/alarms/audit_log.h"

namespace qvl::rec {

// The entries the query selects, the newest first, in aligned columns: time, user, role,
// via, device, action, outcome, line, text; texts escaped to one line.
bool writeAuditTable(sqlite3 *db, const alarms::AuditQuery &q, std::FILE *out, std::string &error);

} // namespace qvl::rec
