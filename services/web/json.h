// The JSON shapes of the API. Every text from a device or a file goes out as a JSON
// string (never as markup); bytes that are not UTF-8 are replaced, not rejected.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "services/alarms/audit_log.h"
#include "services/web/codes.h"

namespace qvl::web {

struct Sample;
struct AlarmList;

std::string dumpJson(const nlohmann::json &j);

// {"channel", "value" (text or null), "number" (or null), "alarms": [{"monitor",
// "high"}], "outcome", "text" (the outcome's), "busy", "time", "good" (ms of the last
// good read, or null), "stale"}. A stale value's alarms are those of its last good
// read, not current ones.
nlohmann::json sampleJson(const Sample &s);

// {"device", "monitors": [{"channel", "name"}], "inputs": [...], "outcome", "time"}.
nlohmann::json alarmsJson(int device, const AlarmList &a);

// {"device", "monitor", "name", "input", "kind", "limit", "value", "state", "active",
// "since", "changed", "shelvedUntil", "user", "comment"}; unknown numbers are null.
nlohmann::json alarmJson(const alarms::Alarm &a);
// {"id", "time", "device", "monitor", "name", "event", "from", "to", "active", "value",
// "limit", "user", "comment"}.
nlohmann::json journalJson(const alarms::JournalRow &r);
// {"id", "time", "user", "role", "via", "device", "action", "line", "outcome", "text"}.
nlohmann::json auditJson(const alarms::AuditEntry &e);

// {"error": {"source", "code", "text"}}.
nlohmann::json errorJson(CodeSource source, int code);

} // namespace qvl::web
