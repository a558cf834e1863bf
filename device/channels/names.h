// The device's channel names: one list, sorted by name without regard to case; a
// channel has at most one name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::dev {

constexpr size_t kNameMax = 12;

class NameList {
public:
  struct Entry {
    std::string name;
    uint16_t channel;
  };

  // 0, or 214 (empty, too long, a character other than letter, digit, '_'), 215 (begins
  // with the prefix's first character), 213 (the name belongs to another channel).
  int16_t assign(uint16_t channel, std::string_view name, std::string_view prefix);
  // 0, or 9907 when the channel has no name.
  int16_t remove(uint16_t channel);
  const std::string *nameOf(uint16_t channel) const;
  std::optional<uint16_t> channelOf(std::string_view name) const;
  const std::vector<Entry> &entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

private:
  std::vector<Entry> entries_;
};

} // namespace qvl::dev
