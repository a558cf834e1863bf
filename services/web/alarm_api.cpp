/*
 * Registers the alarm and audit routes on the HTTP server. Each handler checks the caller's role,
 * then validates parameters or body, then reaches the alarm book or audit log, answering 909 when
 * that is null. The three actions share one handler shape per route. Each records every attempt in
 * the audit trail and, on success, pokes the watch so event streams hear at once. sendOutcome
 * turns the book's outcome into the reply.
 */
#include "services/web/alarm_api.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "services/alarms/alarm_book.h"
#include "services/alarms/audit_log.h"
#include "services/web/access.h"
#include "services/web/alarm_watch.h"
#include "services/web/answers.h"
#include "services/web/http_server.h"
#include "services/web/json.h"
#include "services/web/requests.h"
#include "services/web/words.h"

namespace qvl::web {
namespace {

using nlohmann::json;

constexpr size_t kMaxRows = 5000;

// Accepts only a whole, non-empty decimal number within int64. "12x", "1e3", "+5" and "" are all
// rejected.
bool readInt64(const std::string &text, int64_t &out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size() && !text.empty();
}

// An optional integer parameter within [low, high]; false (answered) when it is not one.
bool intParam(const HttpRequest &req, HttpResponse &res, const char *name, int64_t low, int64_t high,
              std::optional<int64_t> &out, const char *what) {
  // An absent parameter leaves out untouched and is not an error.
  if (!req.hasParam(name))
    return true;
  int64_t v = 0;
  if (!readInt64(req.param(name), v) || v < low || v > high) {
    sendError(res, CodeSource::Web, kBadParameter, what);
    return false;
  }
  out = v;
  return true;
}

// The rows a journal or audit read asks for: device, from, to and limit, read into q
// (a JournalQuery or an AuditQuery); false (answered) when one is not valid.
template <typename Query> bool readRows(const HttpRequest &req, HttpResponse &res, Query &q) {
  std::optional<int64_t> device, from, to, limit;
  if (!intParam(req, res, "device", 0, 32767, device, "device: a device number") ||
      !intParam(req, res, "from", INT64_MIN, INT64_MAX, from, "from: milliseconds since 1970") ||
      !intParam(req, res, "to", INT64_MIN, INT64_MAX, to, "to: milliseconds since 1970") ||
      !intParam(req, res, "limit", 1, kMaxRows, limit, "limit: 1 to 5000"))
    return false;
  // Parameters left out keep q's own defaults.
  if (device)
    q.device = static_cast<int>(*device);
  q.fromMs = from.value_or(q.fromMs);
  q.toMs = to.value_or(q.toMs);
  // limit is already bounded to 1..kMaxRows by intParam above.
  q.limit = static_cast<size_t>(limit.value_or(static_cast<int64_t>(q.limit)));
  return true;
}

void sendOutcome(HttpResponse &res, alarms::Outcome o, const alarms::Alarm &after, const alarms::AlarmBook &book) {
  switch (o) {
  case alarms::Outcome::kDone: return sendJson(res, 200, {{"alarm", alarmJson(after)}});
  case alarms::Outcome::kUnknownAlarm: return sendError(res, CodeSource::Web, kNoSuchAlarm);
  case alarms::Outcome::kNotApplicable:
    return sendError(res, CodeSource::Web, kAlarmStateRefuses, std::string("the alarm is ") + std::string(alarms::stateName(after.state)));
  case alarms::Outcome::kBadDuration:
    // Integer division: a maxShelveMs of 90000 is shown as "at most 1".
    return sendError(res, CodeSource::Web, kBadBody,
                     "minutes: above 0 and at most " + std::to_string(book.options().maxShelveMs / 60000));
  case alarms::Outcome::kStoreFailed: return sendError(res, CodeSource::Web, kNoDatabase, book.error());
  }
}

} // namespace

void addAlarmRoutes(const AlarmApi &api) {
  using Req = const HttpRequest &;
  using Res = HttpResponse &;
  auto book = api.book;
  auto audit = api.audit;
  // access stays a reference captured by the routes, so the Access object must outlive the
  // server's routes.
  auto &access = api.access;
  // The book, or a 909 answer when alarms are not handled.
  auto bookOr909 = [book](Res res) {
    // Answers before returning null, so callers only need to return.
    if (!book)
      sendError(res, CodeSource::Web, kNoDatabase, "alarms are not handled: the recorder's database could not be opened");
    return book;
  };

  api.http.route("GET", "/api/alarms", RunsOn::Worker, [&access, bookOr909](Req req, Res res) {
    if (!access.require(req, res, Role::kViewer))
      return;
    std::optional<int64_t> device;
    if (!intParam(req, res, "device", 0, 32767, device, "device: a device number"))
      return;
    auto *b = bookOr909(res);
    if (!b)
      return;
    json list = json::array();
    // Only the exact value "1" passes true; any other value, or none, passes false.
    bool all = req.param("all") == "1";
    for (auto &a : b->alarms(device ? std::optional<int>(static_cast<int>(*device)) : std::nullopt, all))
      list.push_back(alarmJson(a));
    // Sent as fractional minutes, unlike the whole number in the shelve error text.
    sendJson(res, 200, {{"maxShelveMinutes", b->options().maxShelveMs / 60000.0}, {"alarms", list}});
  });

  api.http.route("GET", "/api/alarms/journal", RunsOn::Worker, [&access, bookOr909](Req req, Res res) {
    if (!access.require(req, res, Role::kViewer))
      return;
    alarms::JournalQuery q;
    if (!readRows(req, res, q))
      return;
    if (req.hasParam("alarm")) {
      if (!isChannelWord(req.param("alarm")))
        return sendError(res, CodeSource::Web, kBadParameter, "alarm: the monitor's name or full channel number");
      q.monitor = req.param("alarm");
    }
    auto *b = bookOr909(res);
    if (!b)
      return;
    json rows = json::array();
    for (auto &r : b->journal(q))
      rows.push_back(journalJson(r));
    sendJson(res, 200, {{"rows", rows}});
  });

  // acknowledge, shelve, unshelve: each is judged by the book and written to the audit
  // trail, refused or not.
  for (const char *action : {"acknowledge", "shelve", "unshelve"}) {
    // A std::string so each handler can compare its own copy against the action names with ==.
    std::string name = action;
    api.http.route(
        "POST", "/api/alarms/" + name, RunsOn::Worker,
        [&access, bookOr909, audit, name, watch = api.watch, known = api.knownDevice](Req req, Res res) {
          // Only roles covering operator may act.
          auto caller = access.require(req, res, Role::kOperator);
          if (!caller)
            return;
          std::string why;
          auto body = readAlarmBody(req.body, name == "shelve", why);
          if (!body)
            return refuseBody(res, req, why);
          // An unknown device is refused before the book is touched, and no audit entry is
          // written.
          if (!known(body->device))
            return sendError(res, CodeSource::Web, kNoSuchDevice);
          auto *b = bookOr909(res);
          if (!b)
            return;
          alarms::Alarm after;
          alarms::Outcome o;
          std::string line = body->alarm;
          if (name == "acknowledge") {
            o = b->acknowledge(body->device, body->alarm, caller->name, body->comment, &after);
          } else if (name == "shelve") {
            // Minutes to milliseconds, with values above INT64_MAX/2 clamped before llround. For
            // example, 1.5 minutes gives 90000.
            double ms = *body->minutes * 60000.0;
            int64_t durationMs = ms > static_cast<double>(INT64_MAX / 2) ? INT64_MAX / 2 : std::llround(ms);
            char minutes[32];
            // Shortest text of the minutes, e.g. 1.5 as "1.5", giving a line like "X for 1.5 min".
            // If the conversion fails, the number is left empty.
            auto [end, ec] = std::to_chars(minutes, minutes + sizeof minutes, *body->minutes);
            line += " for " + std::string(minutes, ec == std::errc() ? end : minutes) + " min";
            o = b->shelve(body->device, body->alarm, durationMs, caller->name, body->comment, &after);
          } else {
            o = b->unshelve(body->device, body->alarm, caller->name, body->comment, &after);
          }
          if (!body->comment.empty())
            line += ": " + body->comment;
          // Refused actions are recorded too, with the outcome text; e.outcome is set to 0 only on
          // success.
          if (audit) {
            alarms::AuditEntry e;
            e.user = caller->name;
            e.role = roleName(caller->role);
            e.via = "web";
            e.device = body->device;
            e.action = name;
            e.line = line;
            if (o == alarms::Outcome::kDone)
              e.outcome = 0;
            e.text = alarms::outcomeText(o);
            audit->record(e);
          }
          // Only a change made here pokes the watch, since a refusal changes nothing.
          if (o == alarms::Outcome::kDone && watch)
            watch->poke();
          sendOutcome(res, o, after, *b);
        });
  }

  api.http.route("GET", "/api/audit", RunsOn::Worker, [&access, audit](Req req, Res res) {
    // The audit trail needs the engineer role. Parameters are checked before the missing log is
    // reported.
    if (!access.require(req, res, Role::kEngineer))
      return;
    alarms::AuditQuery q;
    if (!readRows(req, res, q))
      return;
    if (!audit)
      return sendError(res, CodeSource::Web, kNoDatabase, "the audit trail is not kept: the recorder's database could not be opened");
    if (req.hasParam("user"))
      q.user = req.param("user");
    json rows = json::array();
    for (auto &e : audit->entries(q))
      rows.push_back(auditJson(e));
    sendJson(res, 200, {{"entries", rows}});
  });
}

} // namespace qvl::web
