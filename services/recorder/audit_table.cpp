/*
 * Reads the audit entries the query selects and prints them as one aligned nine-column table. When
 * readAudit fails, this returns false with its error and prints nothing.
 */
#include "services/recorder/audit_table.h"

#include "services/recorder/selection.h"
#include "services/recorder/text_table.h"

namespace qvl::rec {

bool writeAuditTable(sqlite3 *db, const alarms::AuditQuery &q, std::FILE *out, std::string &error) {
  std::vector<alarms::AuditEntry> entries;
  if (!alarms::readAudit(db, q, entries, error))
    return false;
  std::vector<std::vector<std::string>> rows;
  // An entry without an outcome gets an empty cell, and the free texts are escaped so that each
  // entry stays on one row.
  for (const auto &e : entries)
    rows.push_back({formatTime(e.timeMs), alarms::escapedText(e.user), alarms::escapedText(e.role),
                    alarms::escapedText(e.via), std::to_string(e.device), alarms::escapedText(e.action),
                    e.outcome ? std::to_string(*e.outcome) : "", alarms::escapedText(e.line),
                    alarms::escapedText(e.text)});
  writeTable(out, {"TIME", "USER", "ROLE", "VIA", "DEVICE", "ACTION", "OUTCOME", "LINE", "TEXT"}, rows);
  return true;
}

} // namespace qvl::rec
