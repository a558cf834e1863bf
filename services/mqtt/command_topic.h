// The device a request topic names: qvl/<site>/<device>/command for command lines and
// qvl/<site>/<device>/alarms/<action> for alarm actions. Only the number as the site
// writes it counts ("3"; never "03", "+3" or "3abc"), so that a broker's access rule
// written for qvl/<site>/3/command (or qvl/<site>/3/alarms/#) covers every way of
// reaching device 3.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvl::mqtt {

struct CommandTopic {
  std::string level;             // the device level as it stands in the topic
  std::optional<int16_t> device; // set only for a number from 0 to 32767 written canonically
};

// Reads topic under siteTopic ("qvl/<site>"); an empty level and no device when the
// topic is not a command topic of the site.
CommandTopic commandTopic(std::string_view topic, std::string_view siteTopic);

struct AlarmTopic {
  std::string level;             // as for a command topic
  std::optional<int16_t> device;
  std::string action;            // the level after alarms/, as it stands ("acknowledge")
};

// Reads qvl/<site>/<device>/alarms/<action>; none when the topic is not an alarm action
// topic of the site.
std::optional<AlarmTopic> alarmTopic(std::string_view topic, std::string_view siteTopic);

} // namespace qvl::mqtt
