// Command lines made of words: every word is checked so that no value can change what
// the command says (add a word, end the line), whatever separators another client set.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/reply_reader.h"

namespace qvl::client {

// A channel specifier a session sends: a name or full number (letters, digits, "_"), or a
// range of two full numbers joined by "-".
bool isChannelSpecifier(std::string_view text);
// The specifier names a range.
bool isRange(std::string_view text);

// A word the device takes as one word: not empty, and no command-part separator of the
// form, blank, comma or byte below 0x20.
bool isCommandWord(std::string_view word, const ReplyForm &form);

// The words joined by the first command-part separator; nullopt when one is no command word.
std::optional<std::string> commandLine(const std::vector<std::string> &words, const ReplyForm &form);

// The reply-part separator can be told from value texts, so that the values of a range
// can be split: not empty, and no letter, digit or ".+-_/\" in it.
bool separatorSplitsValues(std::string_view separator);

} // namespace qvl::client
