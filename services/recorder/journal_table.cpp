/*
 * Prints the alarm journal as a text table. writeJournalTable reads the selected rows through
 * alarms::readJournal and turns each row's twelve fields into strings in header order. Texts pass
 * through alarms::escapedText, codes through their name functions, and absent numbers become empty
 * cells.
 */
#include "services/recorder/journal_table.h"

#include <charconv>

#include "services/alarms/audit_log.h"
#include "services/recorder/selection.h"
#include "services/recorder/text_table.h"

namespace qvl::rec {
namespace {

// The shortest text that reads back as the same number; empty for none.
std::string number(const std::optional<double> &v) {
  if (!v)
    return "";
  char buf[32];
  // A 32-byte buffer holds any shortest round-trip form of a double, so the call always has room;
  // 0.5 gives "0.5".
  auto end = std::to_chars(buf, buf + sizeof buf, *v).ptr;
  return std::string(buf, end);
}

} // namespace

bool writeJournalTable(sqlite3 *db, const alarms::JournalQuery &q, std::FILE *out, std::string &error) {
  std::vector<alarms::JournalRow> journal;
  if (!alarms::readJournal(db, q, journal, error))
    return false;
  std::vector<std::vector<std::string>> rows;
  for (const auto &r : journal)
    rows.push_back({formatTime(r.timeMs), std::to_string(r.device), alarms::escapedText(r.monitor),
                    alarms::escapedText(r.name), std::string(alarms::eventName(r.event)),
                    std::string(alarms::stateName(r.from)), std::string(alarms::stateName(r.to)),
                    r.active ? "tripped" : "clear", number(r.value), number(r.limit), alarms::escapedText(r.user),
                    alarms::escapedText(r.comment)});
  writeTable(out, {"TIME", "DEVICE", "MONITOR", "NAME", "EVENT", "FROM", "TO", "CONDITION", "VALUE", "LIMIT", "USER",
                   "COMMENT"},
             rows);
  return true;
}

} // namespace qvl::rec
