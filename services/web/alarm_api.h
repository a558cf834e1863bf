// The API of alarm handling and of the audit trail: the alarms with their states, an
// operator's acknowledgements and shelvings (each one in the audit trail), the alarms'
// journal, and the audit trail itself for engineers.
#pragma once

#include <functional>

namespace qvl::alarms {
class AlarmBook;
class AuditLog;
} // namespace qvl::alarms

namespace qvl::web {

class HttpServer;
class Access;
class AlarmWatch;

struct AlarmApi {
  HttpServer &http;
  Access &access;
  alarms::AlarmBook *book;  // null: the database could not be opened (909)
  alarms::AuditLog *audit;  // null likewise
  AlarmWatch *watch;        // told after each action, so streams hear of it at once
  std::function<bool(int)> knownDevice; // the device is in QVL.INI
};

void addAlarmRoutes(const AlarmApi &api);

} // namespace qvl::web
