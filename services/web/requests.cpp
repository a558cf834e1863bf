/*
 * Turns JSON request bodies into checked command-line pieces. object caps the size and parses
 * without exceptions. Each reader then looks up its fields and, at the first field that fails,
 * sets why and returns nullopt. refuseBody turns that into an answer, telling an oversized body
 * from a malformed one by size alone.
 */
#include "services/web/requests.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "services/web/answers.h"
#include "services/web/words.h"

namespace qvl::web {
namespace {

using nlohmann::json;

std::optional<json> object(std::string_view body, std::string &why) {
  if (body.size() > kMaxBody) {
    why = "the body is larger than 4096 bytes";
    return std::nullopt;
  }
  // The parse runs with exceptions off, so malformed JSON comes back discarded instead of
  // throwing.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    why = "the body is not a JSON object";
    return std::nullopt;
  }
  return j;
}

// A value from a JSON body as one word of a command line.
std::optional<std::string> valueWord(const json &v) {
  // Integers go out as their JSON text (-3 gives "-3") and floats in their shortest round-trip
  // form (12.5 gives "12.5"). Strings pass only when isValueWord accepts them. Booleans, null,
  // arrays and objects are refused.
  if (v.is_number_integer())
    return v.dump();
  if (v.is_number_float()) {
    double d = v.get<double>();
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
    if (!std::isfinite(d) || ec != std::errc())
      return std::nullopt;
    return std::string(buf, p);
  }
  if (v.is_string() && isValueWord(v.get_ref<const std::string &>()))
    return v.get<std::string>();
  return std::nullopt;
}

} // namespace

void refuseBody(HttpResponse &res, const HttpRequest &req, const std::string &why) {
  // A body over kMaxBody can only have been refused by object for its size, so the size alone
  // picks the code.
  sendError(res, CodeSource::Web, req.body.size() > kMaxBody ? kTooLarge : kBadBody, why);
}

std::optional<WriteRequest> readWriteBody(std::string_view body, std::string &why) {
  auto j = object(body, why);
  if (!j)
    return std::nullopt;
  auto channel = j->find("channel");
  if (channel == j->end() || !channel->is_string() || !isChannelWord(channel->get_ref<const std::string &>())) {
    why = "channel: a channel name or full channel number";
    return std::nullopt;
  }
  auto value = j->find("value");
  std::optional<std::string> word = value == j->end() ? std::nullopt : valueWord(*value);
  if (!word) {
    why = "value: a number, or one word of letters, digits and .+-_";
    return std::nullopt;
  }
  return WriteRequest{channel->get<std::string>(), *word};
}

std::optional<std::string> readCommandBody(std::string_view body, std::string &why) {
  auto j = object(body, why);
  if (!j)
    return std::nullopt;
  auto line = j->find("line");
  bool ok = line != j->end() && line->is_string();
  if (ok) {
    const std::string &text = line->get_ref<const std::string &>();
    // Sizes count bytes. Bytes below 0x20 and 0x7f are refused, so the line cannot carry a line
    // break; bytes from 0x80 up pass.
    ok = !text.empty() && text.size() <= kMaxCommandLength;
    for (unsigned char c : text)
      ok = ok && c >= 0x20 && c != 0x7f;
  }
  if (!ok) {
    why = "line: 1 to 150 printable characters";
    return std::nullopt;
  }
  return line->get<std::string>();
}

std::optional<AlarmRequest> readAlarmBody(std::string_view body, bool wantsMinutes, std::string &why) {
  auto j = object(body, why);
  if (!j)
    return std::nullopt;
  AlarmRequest r;
  auto device = j->find("device");
  // The range is checked on the 64-bit value before get<int>, so a huge number cannot wrap into
  // range.
  if (device == j->end() || !device->is_number_integer() || device->get<int64_t>() < 0 ||
      device->get<int64_t>() > 32767) {
    why = "device: a device number";
    return std::nullopt;
  }
  r.device = device->get<int>();
  auto alarm = j->find("alarm");
  if (alarm == j->end() || !alarm->is_string() || !isChannelWord(alarm->get_ref<const std::string &>())) {
    why = "alarm: the monitor's name or full channel number";
    return std::nullopt;
  }
  r.alarm = alarm->get<std::string>();
  auto comment = j->find("comment");
  // An absent or null comment leaves the comment empty.
  if (comment != j->end() && !comment->is_null()) {
    bool ok = comment->is_string() && comment->get_ref<const std::string &>().size() <= kMaxCommentLength;
    if (ok)
      for (unsigned char c : comment->get_ref<const std::string &>())
        ok = ok && c >= 0x20 && c != 0x7f;
    if (!ok) {
      why = "comment: up to 500 characters, no control characters";
      return std::nullopt;
    }
    r.comment = comment->get<std::string>();
  }
  if (wantsMinutes) {
    auto minutes = j->find("minutes");
    // Any finite number above zero passes, integer or fractional. When minutes is not wanted, a
    // minutes field is ignored and stays unset.
    if (minutes == j->end() || !minutes->is_number() || !std::isfinite(minutes->get<double>()) ||
        minutes->get<double>() <= 0) {
      why = "minutes: how long the alarm stays shelved, above 0";
      return std::nullopt;
    }
    r.minutes = minutes->get<double>();
  }
  return r;
}

} // namespace qvl::web
