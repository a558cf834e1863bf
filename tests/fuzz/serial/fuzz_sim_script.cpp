// Any text as a qvlsim script: it parses or is refused with a line number, never more.
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/qvlsim/script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<qvl::sim::InstrumentScript> scripts;
  std::string error;
  bool ok = qvl::sim::parseScript(std::string_view(reinterpret_cast<const char *>(data), size), scripts, error);
  if (!ok && error.rfind("line ", 0) != 0)
    __builtin_trap();
  for (const auto &s : scripts)
    for (const auto &r : s.rules)
      if (r.match.empty() || r.pieces == 0)
        __builtin_trap();
  return 0;
}
