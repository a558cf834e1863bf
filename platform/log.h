// What a Windows program showed in message boxes and on the debug output goes to
// standard error here: one line "title: text" per message, trace text as it is.
#pragma once

#include <string_view>

namespace qvl::log {

// A message the user must see (one line, captioned with the window title).
void message(std::string_view title, std::string_view text);
// Trace output, written as given (the caller adds line feeds).
void trace(std::string_view text);

} // namespace qvl::log
