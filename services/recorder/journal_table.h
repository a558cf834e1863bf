// qvlrec journal: the alarm journal of the recorder's database as a table.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "services/alarms/alarm_book.h"

namespace qvl::rec {

// The journal rows the query selects, the newest first, in aligned columns: time,
// device, monitor, name, event, from, to, active, value, limit, user, comment; texts
// escaped to one line.
bool writeJournalTable(sqlite3 *db, const alarms::JournalQuery &q, std::FILE *out, std::string &error);

} // namespace qvl::rec
