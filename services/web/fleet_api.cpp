/*
 * Adds the fleet view's HTTP routes. When the view is off or fails to start, only two stub routes
 * answer. Otherwise a shared Fleet holds the settings, the site state fed by the MQTT link, and
 * the link itself, and it is kept alive by the route lambdas that capture it. Reads come from that
 * state; writes and commands go through sendToSite to a site's bridge and into the audit log;
 * trends are read from the central database and thinned per series.
 */
#include "services/web/fleet_api.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

#include "services/alarms/audit_log.h"
#include "services/recorder/postgres_records.h"
#include "services/web/access.h"
#include "services/web/answers.h"
#include "services/web/fleet_link.h"
#include "services/web/fleet_state.h"
#include "services/web/http_server.h"
#include "services/web/requests.h"
#include "services/web/settings.h"
#include "services/web/words.h"

namespace qvl::web {
namespace {

using nlohmann::json;
using Req = const HttpRequest &;
using Res = HttpResponse &;

constexpr auto kAnswerWait = std::chrono::seconds(10); // a bridge's answer, else 504 (907)
constexpr size_t kMaxTrendPoints = 5000;
constexpr size_t kMaxTrendRows = 500000; // read from the central database for one trend
constexpr int64_t kDefaultTrendWindowMs = 3600 * 1000;

int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// True only when the whole non-empty text is a decimal number: "12x", "" and values beyond int64_t
// all fail.
bool readInt64(const std::string &text, int64_t &out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size() && !text.empty();
}

// The device level as the bridge writes it: the number without leading zeros.
std::string deviceWord(const std::string &digits) {
  // Leading zeros are dropped: "007" gives "7", and "000" gives "0".
  size_t first = digits.find_first_not_of('0');
  return first == std::string::npos ? "0" : digits.substr(first);
}

struct Fleet {
  explicit Fleet(const FleetSettings &s) : settings(s), state(s.sites, s.staleAfterMs), link(state) {}
  FleetSettings settings;
  FleetState state;
  FleetLink link;
};

// Sends one line to a site's device through its bridge, answers the call and writes the
// audit entry.
void sendToSite(Fleet &fleet, alarms::AuditLog *audit, const Caller &caller, const std::string &site,
                const std::string &device, const char *action, const std::string &line, Res res) {
  // An empty Sites= list admits every site; a site not on a non-empty list is refused before
  // anything is sent or audited.
  auto &only = fleet.settings.sites;
  if (!only.empty() && std::find(only.begin(), only.end(), site) == only.end())
    return sendError(res, CodeSource::Web, kNoSuchDevice, "not a site of this fleet view (Sites=)");
  auto answer = fleet.link.request("qvl/" + site + "/" + device + "/command", line, caller.name, kAnswerWait);
  alarms::AuditEntry e;
  e.user = caller.name;
  e.role = roleName(caller.role);
  e.via = "fleet";
  // device comes from deviceWord over one to five digits, so stoi only ever sees digits.
  e.device = std::stoi(device);
  e.action = action;
  e.line = "site " + site + ": " + line;
  json out = {{"site", site}, {"device", e.device}, {"line", line}};
  // Gives nullopt for a missing answer or a missing property; the answer's fields are read through
  // its user properties and payload.
  auto property = [&](const char *name) -> std::optional<std::string> {
    if (!answer)
      return std::nullopt;
    auto it = answer->properties.find(name);
    return it == answer->properties.end() ? std::nullopt : std::optional(it->second);
  };
  int64_t code = 0;
  // The checks run in order: no answer (504), refused by the bridge (403), a router code, no
  // readable outcome (502), and otherwise the device outcome. Each of these writes the audit entry
  // first when a trail is kept.
  if (!answer) {
    e.text = "no answer from the site's bridge within " + std::to_string(kAnswerWait.count()) + " s";
    if (audit)
      audit->record(e);
    return sendError(res, CodeSource::Web, kNoReply, e.text);
  }
  if (auto refused = property("refused")) {
    e.text = "refused by the site's bridge: " + *refused;
    if (audit)
      audit->record(e);
    out["refused"] = *refused;
    out["error"] = {{"source", "bridge"}, {"code", nullptr}, {"text", e.text}};
    return sendJson(res, 403, out);
  }
  // A router property that is not a whole number is ignored, and the answer then needs an outcome.
  if (auto router = property("router"); router && readInt64(*router, code)) {
    e.text = codeText(CodeSource::Router, static_cast<int>(code));
    if (audit)
      audit->record(e);
    return sendError(res, CodeSource::Router, static_cast<int>(code), "at site " + site);
  }
  auto outcome = property("outcome");
  if (!outcome || !readInt64(*outcome, code)) {
    e.text = "the bridge's answer carries no outcome";
    if (audit)
      audit->record(e);
    return sendError(res, CodeSource::Web, kNoReply, e.text, 502);
  }
  e.outcome = static_cast<int>(code);
  // The bridge's own text wins over the local text for the outcome.
  e.text = property("text").value_or(codeText(CodeSource::Device, static_cast<int>(code)));
  if (audit)
    audit->record(e);
  out["reply"] = answer->payload;
  out["outcome"] = code;
  out["text"] = e.text;
  // Only a write with a non-zero outcome is an error (422); a command reports any outcome with
  // 200.
  if (code != 0 && std::string(action) == "write") {
    json err = {{"error", {{"source", "device"}, {"code", code}, {"text", e.text}, {"reply", answer->payload}}}};
    return sendJson(res, 422, err);
  }
  sendJson(res, 200, out);
}

} // namespace

bool addFleetRoutes(const FleetApi &api, std::string &why) {
  HttpServer &s = api.http;
  Access &access = api.access;
  // Off: the overview says so (the page then shows no fleet, without an error to log),
  // and the rest is not there.
  auto off = [&](const std::string &reason) {
    s.route("GET", "/api/fleet", RunsOn::Loop, [&access, reason](Req req, Res res) {
      if (access.require(req, res, Role::kViewer))
        sendJson(res, 200, {{"fleet", false}, {"reason", reason}, {"sites", json::array()}});
    });
    s.route("GET", "/api/fleet/.*", RunsOn::Loop, [&access, reason](Req req, Res res) {
      if (access.require(req, res, Role::kViewer))
        sendError(res, CodeSource::Web, kNotFound, reason);
    });
  };
  // Off is not a failure: the stubs answer and true is returned.
  if (!api.settings.on) {
    off("the fleet view is off (qvlweb --fleet)");
    return true;
  }
  auto fleet = std::make_shared<Fleet>(api.settings);
  // A link that cannot start still leaves the stubs, with the reason, and returns false with why.
  if (!fleet->link.start(api.settings, why)) {
    off("the fleet view did not start: " + why);
    return false;
  }
  alarms::AuditLog *audit = api.audit;
  // A site is named as the bridge names it: one topic level, no wildcards.
  const std::string site = R"(([^/+#\x00-\x1f]{1,64}))";

  s.route("GET", "/api/fleet", RunsOn::Loop, [&access, fleet](Req req, Res res) {
    if (!access.require(req, res, Role::kViewer))
      return;
    json j = fleet->state.overview(wallMs());
    j["fleet"] = true;
    // broker tells whether the MQTT link is connected at this moment.
    j["broker"] = fleet->link.connected();
    sendJson(res, 200, j);
  });

  s.route("GET", "/api/fleet/" + site + R"(/(\d{1,5}))", RunsOn::Loop, [&access, fleet](Req req, Res res) {
    if (!access.require(req, res, Role::kViewer))
      return;
    // matches[1] is the site and matches[2] the device digits, normalised so that "0003" finds the
    // device the bridge writes as "3".
    auto j = fleet->state.device(req.matches[1], deviceWord(req.matches[2]), wallMs());
    if (!j)
      return sendError(res, CodeSource::Web, kNoSuchDevice, "the broker tells of no such site's device");
    sendJson(res, 200, *j);
  });

  // Writes need an operator and free commands an engineer. Both run on a worker, where sendToSite
  // may wait up to kAnswerWait for the bridge.
  s.route("POST", "/api/fleet/" + site + R"(/(\d{1,5})/write)", RunsOn::Worker,
          [&access, fleet, audit](Req req, Res res) {
            auto caller = access.require(req, res, Role::kOperator);
            if (!caller)
              return;
            std::string why;
            auto w = readWriteBody(req.body, why);
            if (!w)
              return refuseBody(res, req, why);
            sendToSite(*fleet, audit, *caller, req.matches[1], deviceWord(req.matches[2]), "write",
                       "WRITE " + w->channel + " " + w->value, res);
          });

  s.route("POST", "/api/fleet/" + site + R"(/(\d{1,5})/command)", RunsOn::Worker,
          [&access, fleet, audit](Req req, Res res) {
            auto caller = access.require(req, res, Role::kEngineer);
            if (!caller)
              return;
            std::string why;
            auto line = readCommandBody(req.body, why);
            if (!line)
              return refuseBody(res, req, why);
            sendToSite(*fleet, audit, *caller, req.matches[1], deviceWord(req.matches[2]), "command", *line, res);
          });

  // Trends of a remote site's channels, from the central database the sites' recorders
  // write: ?channels=Temp1,30100&from=&to=&points=.
  s.route("GET", "/api/fleet/" + site + R"(/(\d{1,5})/trends)", RunsOn::Worker, [&access, fleet](Req req, Res res) {
    if (!access.require(req, res, Role::kViewer))
      return;
    if (fleet->settings.database.empty())
      return sendError(res, CodeSource::Web, kNoDatabase, "no central database ([Fleet] Database)");
    auto channels = parseChannelList(req.param("channels"), 64);
    if (!channels || channels->empty())
      return sendError(res, CodeSource::Web, kBadParameter, "channels: up to 64 channel names or numbers, by commas");
    int64_t to = wallMs(), from = 0, points = 500;
    if (req.hasParam("to") && !readInt64(req.param("to"), to))
      return sendError(res, CodeSource::Web, kBadParameter, "to: milliseconds since 1970");
    // from defaults to one hour before to, so it is set only after to is read: to=7200000 alone
    // gives from=3600000.
    from = to - kDefaultTrendWindowMs;
    if (req.hasParam("from") && !readInt64(req.param("from"), from))
      return sendError(res, CodeSource::Web, kBadParameter, "from: milliseconds since 1970");
    if (from > to)
      return sendError(res, CodeSource::Web, kBadParameter, "from is after to");
    // points must be a whole number from 2 to kMaxTrendPoints; without the parameter it stays 500.
    if (req.hasParam("points") &&
        !(readInt64(req.param("points"), points) && points >= 2 && points <= static_cast<int64_t>(kMaxTrendPoints)))
      return sendError(res, CodeSource::Web, kBadParameter, "points: 2 to 5000");
    std::string error;
    auto conn = rec::openPostgresForReading(fleet->settings.database, error);
    if (!conn)
      return sendError(res, CodeSource::Web, kNoDatabase, error);
    rec::PostgresReader reader(conn.get(), req.matches[1]);
    rec::Filter filter;
    std::string device = deviceWord(req.matches[2]);
    for (auto &c : *channels)
      filter.channels.push_back(device + ":" + c);
    filter.fromMs = from;
    filter.toMs = to;
    std::vector<rec::SeriesInfo> series;
    if (!rec::selectSeries(reader, filter, series, error))
      return sendError(res, CodeSource::Web, kNoDatabase, error);
    std::vector<std::vector<std::pair<int64_t, json>>> rows(series.size());
    size_t total = 0;
    bool ok = rec::forEachRow(reader, filter, series, [&](const rec::Row &r) {
      // total counts every row, so past the cap rows are skipped but still counted, and truncated
      // tells the caller.
      if (total++ >= kMaxTrendRows)
        return;
      // A row without a good value becomes null but keeps its time in the series.
      rows[r.series].emplace_back(r.wallMs, r.ok() && r.value ? json(*r.value) : json(nullptr));
    }, error);
    if (!ok)
      return sendError(res, CodeSource::Web, kNoDatabase, error);
    json out = json::array();
    for (size_t i = 0; i < series.size(); ++i) {
      auto &list = rows[i];
      // Keeps every step-th row, where step is rows divided by points, rounded up. 1200 rows at
      // 500 points give step 3 and 400 points; 300 rows give step 1, which keeps all of them.
      size_t step = std::max<size_t>(1, (list.size() + points - 1) / points);
      json pts = json::array();
      for (size_t k = 0; k < list.size(); k += step)
        pts.push_back({list[k].first, list[k].second});
      out.push_back({{"device", series[i].device}, {"number", series[i].number}, {"name", series[i].name},
                     {"unit", series[i].unit}, {"points", pts}});
    }
    sendJson(res, 200, {{"site", req.matches[1]}, {"from", from}, {"to", to}, {"series", out},
                        {"truncated", total > kMaxTrendRows}});
  });
  return true;
}

} // namespace qvl::web
