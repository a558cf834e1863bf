/*
 * Sends user messages and trace text to standard error through writeAll. A message is built into a
 * single string first, so it is written as one text.
 */
#include "platform/log.h"

#include <unistd.h>

#include <string>

#include "platform/write_all.h"

namespace qvl::log {

void message(std::string_view title, std::string_view text) {
  std::string line;
  line.reserve(title.size() + text.size() + 3);
  line.append(title).append(": ").append(text).append("\n");
  writeAll(STDERR_FILENO, line);
}

void trace(std::string_view text) { writeAll(STDERR_FILENO, text); }

} // namespace qvl::log
