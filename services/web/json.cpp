#include "services/web/json.h"

#include "services/web/poller.h"

namespace qvl::web {

std::string dumpJson(const nlohmann::json &j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

namespace {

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
  if (s.taken)
    putOutcome(j, s.outcome, s.routerCode);
  else
    j["outcome"] = nullptr;
  j["busy"] = s.busy;
  j["time"] = s.timeMs;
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

nlohmann::json errorJson(CodeSource source, int code) {
  return {{"error", {{"source", sourceName(source)}, {"code", code}, {"text", codeText(source, code)}}}};
}

} // namespace qvl::web
