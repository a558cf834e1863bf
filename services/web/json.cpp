/*
 * Builds the JSON values the API sends for samples, alarm lists, alarms, journal rows, audit
 * entries and errors, and turns them into text with dumpJson. Samples and alarm lists share
 * putOutcome, so both report a router failure or a device outcome the same way.
 */
#include "services/web/json.h"

#include "services/web/poller.h"

namespace qvl::web {

// An indent of -1 gives one compact line, and false keeps non-ASCII characters as UTF-8 rather
// than escapes. Replace puts a substitute in place of invalid UTF-8 bytes instead of throwing.
std::string dumpJson(const nlohmann::json &j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

namespace {

// A nonzero routerCode wins: outcome becomes null and "error" holds errorJson's inner object.
// Otherwise a negative outcome becomes null with fixed text; for example, outcome -1 with
// routerCode 0 gives null and "failed (code not known)".
void putOutcome(nlohmann::json &j, int outcome, int routerCode) {
  if (routerCode != 0) {
    j["outcome"] = nullptr;
    j["error"] = errorJson(exchangeErrorSource(routerCode), routerCode)["error"];
  } else {
    j["outcome"] = outcome >= 0 ? nlohmann::json(outcome) : nlohmann::json(nullptr);
    j["text"] = outcome >= 0 ? codeText(CodeSource::Device, outcome) : "failed (code not known)";
  }
}

} // namespace

nlohmann::json sampleJson(const Sample &s) {
  nlohmann::json j;
  j["channel"] = s.channel;
  // Without a value, the value, number and alarms keys are still written (null, null, empty
  // array), so the shape stays the same.
  if (s.value) {
    j["value"] = s.value->text;
    j["number"] = s.value->number ? nlohmann::json(*s.value->number) : nlohmann::json(nullptr);
    j["alarms"] = nlohmann::json::array();
    for (auto &a : s.value->alarms)
      j["alarms"].push_back({{"monitor", a.monitor}, {"high", a.high}});
  } else {
    j["value"] = nullptr;
    j["number"] = nullptr;
    j["alarms"] = nlohmann::json::array();
  }
  // When taken is false, only outcome is set, to null; no text or error key is added.
  if (s.taken)
    putOutcome(j, s.outcome, s.routerCode);
  else
    j["outcome"] = nullptr;
  j["busy"] = s.busy;
  j["time"] = s.timeMs;
  // A goodMs of zero or less is sent as null.
  j["good"] = s.goodMs > 0 ? nlohmann::json(s.goodMs) : nlohmann::json(nullptr);
  j["stale"] = s.stale;
  return j;
}

nlohmann::json alarmsJson(int device, const AlarmList &a) {
  nlohmann::json j;
  j["device"] = device;
  j["monitors"] = nlohmann::json::array();
  for (auto &m : a.monitors)
    j["monitors"].push_back({{"channel", m.number}, {"name", m.name}});
  j["inputs"] = a.inputs;
  putOutcome(j, a.outcome, a.routerCode);
  j["time"] = a.timeMs;
  return j;
}

namespace {

// An empty optional becomes JSON null, otherwise its value.
template <typename T> nlohmann::json orNull(const std::optional<T> &v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

} // namespace

nlohmann::json alarmJson(const alarms::Alarm &a) {
  return {{"device", a.device},
          {"monitor", a.monitor},
          {"name", a.name},
          {"input", a.input},
          {"kind", a.kind},
          {"limit", orNull(a.limit)},
          {"value", orNull(a.value)},
          {"state", alarms::stateName(a.state)},
          {"active", a.active},
          {"since", a.sinceMs},
          {"changed", a.changedMs},
          {"shelvedUntil", orNull(a.shelvedUntilMs)},
          {"user", a.user},
          {"comment", a.comment}};
}

nlohmann::json journalJson(const alarms::JournalRow &r) {
  return {{"id", r.id},
          {"time", r.timeMs},
          {"device", r.device},
          {"monitor", r.monitor},
          {"name", r.name},
          {"event", alarms::eventName(r.event)},
          {"from", alarms::stateName(r.from)},
          {"to", alarms::stateName(r.to)},
          {"active", r.active},
          {"value", orNull(r.value)},
          {"limit", orNull(r.limit)},
          {"user", r.user},
          {"comment", r.comment}};
}

nlohmann::json auditJson(const alarms::AuditEntry &e) {
  return {{"id", e.id},         {"time", e.timeMs},     {"user", e.user},     {"role", e.role},
          {"via", e.via},       {"device", e.device},   {"action", e.action}, {"line", e.line},
          {"outcome", orNull(e.outcome)}, {"text", e.text}};
}

nlohmann::json errorJson(CodeSource source, int code) {
  return {{"error", {{"source", sourceName(source)}, {"code", code}, {"text", codeText(source, code)}}}};
}

} // namespace qvl::web
