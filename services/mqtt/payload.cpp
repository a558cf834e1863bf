/*
 * Builds the JSON texts the bridge publishes. Value payloads are assembled by hand: numberOf
 * decides whether a device text goes out as a JSON number or as a string escaped by
 * appendJsonString, which fixes the field order and the escaping here. The alarm-book payload
 * instead goes through nlohmann's ordered_json, which keeps keys in insertion order and
 * substitutes invalid UTF-8 when dumping.
 */
#include "services/mqtt/payload.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

namespace qvl::mqtt {

std::optional<double> numberOf(std::string_view text) {
  // Empty texts and texts over 64 characters are refused before copying; the copy gives strtod a
  // terminated string.
  if (text.empty() || text.size() > 64)
    return std::nullopt;
  std::string copy(text);
  char *end = nullptr;
  double value = std::strtod(copy.c_str(), &end);
  // The whole text must be consumed and the value must be finite; leading whitespace is refused
  // because strtod would skip it. E.g. "12.5" gives 12.5, while "12.5V" and " 7" give nothing.
  if (end != copy.c_str() + copy.size() || !std::isfinite(value) || std::isspace(static_cast<unsigned char>(copy[0])))
    return std::nullopt;
  // strtod also reads hexadecimal and "infinity"; a device value is decimal.
  for (char c : copy)
    if (c == 'x' || c == 'X' || c == 'n' || c == 'N')
      return std::nullopt;
  return value;
}

void appendJsonString(std::string &out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      if (c < 0x20 || c >= 0x7f) {
        // Device texts are bytes, not necessarily UTF-8: escape everything outside ASCII.
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\u%04x", c);
        out += hex;
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  out += '"';
}

namespace {

void appendNumber(std::string &out, double number) {
  char digits[32];
  // to_chars writes the shortest text that reads back as the same double, e.g. 0.1 stays "0.1".
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, ec == std::errc{} ? end : digits);
}

} // namespace

std::string valuePayload(const Sample &sample, std::string_view unit, std::string_view outcomeText, uint64_t goodMs,
                         bool stale) {
  std::string out = "{\"value\":";
  // A failed read gives null even when text is present; otherwise the text becomes a number if it
  // parses as one, else a string.
  if (!sample.ok()) {
    out += "null";
  } else if (std::optional<double> number = numberOf(sample.text)) {
    appendNumber(out, *number);
  } else {
    appendJsonString(out, sample.text);
  }
  out += ",\"time\":" + std::to_string(sample.wallMs);
  out += ",\"outcome\":";
  // outcome is null when the router failed or the outcome is unknown (-1); e.g. router 0 with
  // outcome 3 gives "outcome":3.
  out += sample.router != 0 || sample.outcome < 0 ? std::string("null") : std::to_string(sample.outcome);
  if (sample.router != 0)
    out += ",\"router\":" + std::to_string(sample.router);
  if (!outcomeText.empty()) {
    out += ",\"error\":";
    appendJsonString(out, outcomeText);
  }
  out += ",\"unit\":";
  appendJsonString(out, unit);
  out += ",\"good\":";
  // goodMs 0 means no good read yet and is written as null.
  out += goodMs > 0 ? std::to_string(goodMs) : std::string("null");
  out += stale ? ",\"stale\":true}" : ",\"stale\":false}";
  return out;
}

std::string alarmPayload(bool tripped, uint64_t wallMs) {
  return std::string("{\"state\":\"") + (tripped ? "tripped" : "clear") + "\",\"time\":" + std::to_string(wallMs) + "}";
}

} // namespace qvl::mqtt

namespace qvl::mqtt {

std::string alarmPayload(const alarms::Alarm &a) {
  // Comments and names that people typed are UTF-8 and stay so (a byte that is not is
  // replaced); what is not known is null.
  auto text = [](const std::string &t) { return t.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(t); };
  auto number = [](std::optional<double> n) {
    return n && std::isfinite(*n) ? nlohmann::ordered_json(*n) : nlohmann::ordered_json();
  };
  nlohmann::ordered_json body = {
      {"state", a.active ? "tripped" : "clear"},
      {"time", a.changedMs},
      {"alarm", std::string(alarms::stateName(a.state))},
      {"since", a.sinceMs},
      {"monitor", text(a.monitor)},
      {"name", text(a.name)},
      {"input", text(a.input)},
      {"kind", text(a.kind)},
      {"limit", number(a.limit)},
      {"value", number(a.value)},
      {"shelvedUntil", a.shelvedUntilMs ? nlohmann::ordered_json(*a.shelvedUntilMs) : nlohmann::ordered_json()},
      {"user", text(a.user)},
      {"comment", text(a.comment)},
  };
  // dump(-1) writes compact JSON; with ensure_ascii false, UTF-8 stays as it is, and replace
  // substitutes invalid bytes instead of throwing.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace qvl::mqtt
