/*
 * Reads an alarm action that arrives by MQTT and refuses what does not read. parseAlarmRequest
 * checks the payload's size and shape and fills an AlarmRequest. shelveMs turns its minutes into a
 * bounded count of milliseconds. requesterOf chooses the name the audit trail records. Each reader
 * fails with a reason in why and judges nothing the alarm book decides.
 */
#include "services/mqtt/alarm_request.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "client/reply_reader.h"

namespace qvl::mqtt {

namespace {

// Counts every C0 control byte (below 0x20) and DEL as breaking the line, so tabs and newlines are
// refused. Bytes above 0x7f, as in UTF-8 text, pass.
bool oneLine(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

} // namespace

bool parseAlarmRequest(std::string_view payload, AlarmRequest &out, std::string &why) {
  // Reset first, so a payload that fails leaves no alarm, comment or minutes from an earlier
  // request.
  out = AlarmRequest{};
  if (payload.size() > kMostAlarmPayload) {
    why = "the payload is longer than " + std::to_string(kMostAlarmPayload) + " bytes";
    return false;
  }
  // Exceptions are off, so malformed JSON gives a discarded value instead of throwing.
  nlohmann::json body = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    why = "the payload is not a JSON object such as {\"alarm\":\"HOT\",\"comment\":\"...\"}";
    return false;
  }
  auto alarm = body.find("alarm");
  if (alarm == body.end() || !alarm->is_string() || alarm->get_ref<const std::string &>().size() > 64 ||
      !client::isNameWord(alarm->get_ref<const std::string &>())) {
    why = "\"alarm\" must be the monitor's name or full channel number";
    return false;
  }
  out.alarm = alarm->get<std::string>();
  // A null comment counts as none given.
  if (auto comment = body.find("comment"); comment != body.end() && !comment->is_null()) {
    if (!comment->is_string() || comment->get_ref<const std::string &>().size() > kMostComment ||
        !oneLine(comment->get_ref<const std::string &>())) {
      why = "\"comment\" must be one line of text of at most " + std::to_string(kMostComment) + " bytes";
      return false;
    }
    out.comment = comment->get<std::string>();
  }
  if (auto minutes = body.find("minutes"); minutes != body.end() && !minutes->is_null()) {
    if (!minutes->is_number()) {
      why = "\"minutes\" must be a number";
      return false;
    }
    // Zero, negative or huge minutes are kept here; only shelveMs rejects them.
    out.minutes = minutes->get<double>();
  }
  return true;
}

std::optional<int64_t> shelveMs(std::optional<double> minutes, int64_t mostMs) {
  if (!minutes || !std::isfinite(*minutes) || !(*minutes > 0))
    return std::nullopt;
  // Compared while still a double, so a huge value cannot overflow llround. For example, 1.5
  // minutes gives 90000 ms.
  double ms = *minutes * 60000.0;
  if (ms > static_cast<double>(mostMs))
    return std::nullopt;
  int64_t rounded = std::llround(ms);
  // A tiny positive time can round to 0: 0.000001 minutes is 0.06 ms, which rounds to 0 and is
  // refused.
  if (rounded < 1 || rounded > mostMs)
    return std::nullopt;
  return rounded;
}

bool requesterOf(const Request &request, std::string &user, std::string &why) {
  if (!request.user.empty()) {
    // A bad user property fails the request; it does not fall back to the topic.
    if (request.user.size() > kMostUser || !oneLine(request.user)) {
      why = "the user property is longer than " + std::to_string(kMostUser) + " bytes or holds a control character";
      return false;
    }
    user = request.user;
    return true;
  }
  // qvl-client/<client>/reply, reply/<client>: the second level names the client.
  std::string_view topic = request.responseTopic;
  // "qvl-client/panel7/reply" gives panel7. A topic without '/', or one like "a/" with an empty
  // second level, falls through to "mqtt".
  size_t first = topic.find('/');
  if (first != std::string_view::npos) {
    std::string_view client = topic.substr(first + 1);
    client = client.substr(0, client.find('/'));
    if (!client.empty() && client.size() <= kMostUser && oneLine(client)) {
      user = std::string(client);
      return true;
    }
  }
  user = "mqtt";
  return true;
}

} // namespace qvl::mqtt
