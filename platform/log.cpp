#include "platform/log.h"

#include <string>
#include <unistd.h>

namespace qvl::log {

namespace {
void writeAll(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0)
      return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}
} // namespace

void message(std::string_view title, std::string_view text) {
  std::string line;
  line.reserve(title.size() + text.size() + 3);
  line.append(title).append(": ").append(text).append("\n");
  writeAll(line);
}

void trace(std::string_view text) { writeAll(text); }

} // namespace qvl::log
