// Writing a whole text to a descriptor that may take it in pieces.
#pragma once

#include <string_view>

namespace qvl {

// Writes all of text to fd, again after a signal; false when the descriptor took less.
bool writeAll(int fd, std::string_view text);

} // namespace qvl
