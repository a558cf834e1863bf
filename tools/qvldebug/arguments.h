// Reading the byte arguments of qvldebug: a reply written as text with escapes, or as
// hex pairs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvl::tools {

// Text with \r \n \t \\ \" \0 and \xHH (two hex digits); nullopt for a backslash
// that starts none of them.
std::optional<std::vector<uint8_t>> unescapeText(const std::string &text);

// Hex pairs ("01 03 0A", "01030A", "01:03:0a"); nullopt for an odd digit count or a
// character that is neither a hex digit nor a separator (blank, colon, comma).
std::optional<std::vector<uint8_t>> parseHex(const std::string &text);

} // namespace qvl::tools
