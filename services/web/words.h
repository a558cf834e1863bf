// The words a client may put into a command line: channel names or numbers and values,
// each checked so that it stays one word and adds nothing to the line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::web {

// A channel word a client may name: a channel name (letters, digits, "_") or a full
// channel number, at most 13 characters. Nothing else reaches a command line.
bool isChannelWord(std::string_view word);

// A value a client may write: one word of letters, digits and ".+-_", at most 32
// characters, so that it cannot add words to the command line.
bool isValueWord(std::string_view word);

// Splits a comma-separated list of channel words; nullopt when one is not a channel
// word or the list is empty or longer than max.
std::optional<std::vector<std::string>> parseChannelList(std::string_view text, size_t max);

} // namespace qvl::web
