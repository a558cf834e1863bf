// The alarm book and audit trail of a database as another service sees them, for the
// bridge's tests: prints a device's alarms, its journal or the audit trail as JSON lines,
// or acknowledges an alarm as qvlweb would (its own AlarmBook on the same file).
//
//   alarm_book_probe DB alarms DEVICE
//   alarm_book_probe DB journal DEVICE
//   alarm_book_probe DB audit
//   alarm_book_probe DB acknowledge DEVICE ALARM USER COMMENT
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "services/alarms/alarm_book.h"
#include "services/alarms/audit_log.h"

using namespace qvl::alarms;
using nlohmann::json;

namespace {

json orNull(const std::optional<double> &v) { return v ? json(*v) : json(); }

void print(const json &j) { std::printf("%s\n", j.dump().c_str()); }

int fail(const std::string &why) {
  std::fprintf(stderr, "alarm_book_probe: %s\n", why.c_str());
  return 1;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3)
    return fail("usage: alarm_book_probe DB alarms|journal|audit|acknowledge ...");
  std::string path = argv[1], what = argv[2], error;
  if (what == "audit") {
    auto audit = AuditLog::open(path, systemMs, error);
    if (!audit)
      return fail(error);
    AuditQuery q;
    q.limit = 5000;
    for (const AuditEntry &e : audit->entries(q))
      print({{"user", e.user},   {"role", e.role}, {"via", e.via},
             {"device", e.device}, {"action", e.action}, {"line", e.line},
             {"outcome", e.outcome ? json(*e.outcome) : json()}, {"text", e.text}});
    return 0;
  }
  if (argc < 4)
    return fail("a device number is needed");
  int device = std::atoi(argv[3]);
  auto book = AlarmBook::open(path, Options{}, systemMs, error);
  if (!book)
    return fail(error);
  if (what == "alarms") {
    for (const Alarm &a : book->alarms(device, true))
      print({{"monitor", a.monitor}, {"name", a.name}, {"state", stateName(a.state)}, {"active", a.active},
             {"user", a.user}, {"comment", a.comment}, {"limit", orNull(a.limit)}, {"value", orNull(a.value)},
             {"shelvedUntil", a.shelvedUntilMs ? json(*a.shelvedUntilMs) : json()}});
    return 0;
  }
  if (what == "journal") {
    JournalQuery q;
    q.device = device;
    q.limit = 5000;
    for (const JournalRow &r : book->journal(q))
      print({{"monitor", r.monitor}, {"name", r.name}, {"event", eventName(r.event)}, {"from", stateName(r.from)},
             {"to", stateName(r.to)}, {"active", r.active}, {"user", r.user}, {"comment", r.comment}});
    return 0;
  }
  if (what == "acknowledge" && argc == 7) {
    Outcome o = book->acknowledge(device, argv[4], argv[5], argv[6]);
    std::printf("%s\n", outcomeText(o));
    return o == Outcome::kDone ? 0 : 1;
  }
  return fail("unknown request " + what);
}
