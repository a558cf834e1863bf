// The fleet view's API: every site the broker carries, with its devices (GET /api/fleet),
// one remote device's channels and alarms, its trends from the central database, and
// writes and commands sent to that site's bridge as MQTT v5 requests, each one in the
// audit trail (via "fleet", the site in the line). Roles as for the local devices.
#pragma once

#include <string>

namespace qvl::alarms {
class AuditLog;
}

namespace qvl::web {

class HttpServer;
class Access;
struct FleetSettings;

struct FleetApi {
  HttpServer &http;
  Access &access;
  alarms::AuditLog *audit; // null: the trail is not kept (the database cannot be opened)
  const FleetSettings &settings;
};

// Adds the routes. With the fleet view on, starts its subscriber (kept by the routes);
// false with the reason when it cannot start. Off, GET /api/fleet answers
// {"fleet": false, "reason", "sites": []}, so that the page shows the local overview alone.
bool addFleetRoutes(const FleetApi &api, std::string &why);

} // namespace qvl::web
