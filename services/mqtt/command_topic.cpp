#include "services/mqtt/command_topic.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace qvl::mqtt {

namespace {

// The device of a level: a number from 0 to 32767 without a leading zero.
std::optional<int16_t> deviceOf(const std::string &level) {
  bool digits = !level.empty() && level.size() <= 5 && std::all_of(level.begin(), level.end(), [](char c) {
                  return std::isdigit(static_cast<unsigned char>(c));
                });
  if (!digits || (level.size() > 1 && level[0] == '0'))
    return std::nullopt;
  long number = 0;
  std::from_chars(level.data(), level.data() + level.size(), number);
  if (number > INT16_MAX)
    return std::nullopt;
  return static_cast<int16_t>(number);
}

// The text between siteTopic/ and the next '/', and what follows that '/'; false when
// topic is not under siteTopic or has no level after the device's.
bool split(std::string_view topic, std::string_view siteTopic, std::string &level, std::string_view &rest) {
  if (topic.size() <= siteTopic.size() + 1 || topic.substr(0, siteTopic.size()) != siteTopic ||
      topic[siteTopic.size()] != '/')
    return false;
  std::string_view below = topic.substr(siteTopic.size() + 1);
  size_t slash = below.find('/');
  if (slash == std::string_view::npos)
    return false;
  level = std::string(below.substr(0, slash));
  rest = below.substr(slash + 1);
  return true;
}

} // namespace

CommandTopic commandTopic(std::string_view topic, std::string_view siteTopic) {
  CommandTopic out;
  std::string level;
  std::string_view rest;
  if (!split(topic, siteTopic, level, rest) || rest != "command")
    return out;
  out.level = level;
  out.device = deviceOf(level);
  return out;
}

std::optional<AlarmTopic> alarmTopic(std::string_view topic, std::string_view siteTopic) {
  AlarmTopic out;
  std::string level;
  std::string_view rest;
  constexpr std::string_view kAlarms = "alarms/";
  if (!split(topic, siteTopic, level, rest) || rest.substr(0, kAlarms.size()) != kAlarms ||
      rest.size() == kAlarms.size() || rest.find('/', kAlarms.size()) != std::string_view::npos)
    return std::nullopt;
  out.level = level;
  out.device = deviceOf(level);
  out.action = std::string(rest.substr(kAlarms.size()));
  return out;
}

} // namespace qvl::mqtt
