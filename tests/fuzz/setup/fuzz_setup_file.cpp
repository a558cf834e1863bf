// Any bytes as a setup file: lines are split and every channel line parsed; names and
// units stay terminated within their fields.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "setup/setup_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  for (const std::string &line : qvl::setup::splitLines(text)) {
    std::optional<SetupChannel> e = qvl::setup::parseChannelLine(line);
    if (!e)
      continue;
    if (std::memchr(e->name, '\0', sizeof e->name) == nullptr || std::memchr(e->units, '\0', sizeof e->units) == nullptr)
      __builtin_trap();
  }
  qvl::setup::setupName(text);
  return 0;
}
