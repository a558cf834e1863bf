/*
 * Keeps channel names in one vector sorted by name without regard to case. That order lets assign
 * stop its scan at the first greater entry and insert there. Lookups by channel (remove, nameOf)
 * and by name (channelOf) scan the whole list.
 */
#include "device/channels/names.h"

#include <cctype>

#include "device/interp/outcome.h"
#include "platform/ini.h"

namespace qvl::dev {

namespace {
} // namespace

int16_t NameList::assign(uint16_t channel, std::string_view name, std::string_view prefix) {
  if (name.empty() || name.size() > kNameMax)
    return code::kNameInvalid;
  // Only ASCII letters, digits and '_' pass. The cast keeps isalnum defined for bytes above 0x7F,
  // and the < 0x80 test turns away letters of other locales.
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) && c != '_')
      return code::kNameInvalid;
  // A name that begins with the prefix's first character would be taken by resolveSpecifier as a
  // channel number, so such a name is refused.
  if (!prefix.empty() && name[0] == prefix[0])
    return code::kNameLikeNumber;
  auto at = entries_.begin();
  for (; at != entries_.end(); ++at) {
    int cmp = compareNoCase(at->name, name);
    if (cmp == 0)
      return at->channel == channel ? code::kOk : code::kNameTaken;
    // Because the list is sorted, the first greater entry is the insertion point. For example,
    // "beta" put into ["Alpha", "Gamma"] stops at "Gamma" and lands between the two.
    if (cmp > 0)
      break;
  }
  entries_.insert(at, Entry{std::string(name), channel});
  return code::kOk;
}

int16_t NameList::remove(uint16_t channel) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->channel == channel) {
      entries_.erase(it);
      return code::kOk;
    }
  }
  return code::kUnknownName;
}

const std::string *NameList::nameOf(uint16_t channel) const {
  for (const Entry &e : entries_)
    if (e.channel == channel)
      return &e.name;
  return nullptr;
}

std::optional<uint16_t> NameList::channelOf(std::string_view name) const {
  for (const Entry &e : entries_)
    if (equalsNoCase(e.name, name))
      return e.channel;
  return std::nullopt;
}

} // namespace qvl::dev
