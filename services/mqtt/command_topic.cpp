#include "services/mqtt/command_topic.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace qvl::mqtt {

CommandTopic commandTopic(std::string_view topic, std::string_view siteTopic) {
  CommandTopic out;
  constexpr std::string_view kSuffix = "/command";
  if (topic.size() <= siteTopic.size() + 1 + kSuffix.size() || topic.substr(0, siteTopic.size()) != siteTopic ||
      topic[siteTopic.size()] != '/' || topic.substr(topic.size() - kSuffix.size()) != kSuffix)
    return out;
  out.level = std::string(topic.substr(siteTopic.size() + 1, topic.size() - siteTopic.size() - 1 - kSuffix.size()));
  const std::string &level = out.level;
  bool digits = !level.empty() && level.size() <= 5 &&
                std::all_of(level.begin(), level.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  if (!digits || (level.size() > 1 && level[0] == '0'))
    return out;
  long number = 0;
  std::from_chars(level.data(), level.data() + level.size(), number);
  if (number <= INT16_MAX)
    out.device = static_cast<int16_t>(number);
  return out;
}

} // namespace qvl::mqtt
