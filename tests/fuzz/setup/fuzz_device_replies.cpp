// Any bytes as a device's reply to SHOW, REPORT or DHW: read without crashing, and a
// module list holds only slots of two digits.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "setup/device_replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view reply(reinterpret_cast<const char *>(data), size);
  qvl::setup::shownDefinition(reply);
  qvl::setup::reportedOutcome(reply);
  qvl::setup::ModuleList list = qvl::setup::listedModules(reply);
  for (const qvl::setup::ListedModule &m : list.modules)
    if (m.slot < 0 || m.slot > 99 || m.type.empty())
      __builtin_trap();
  return 0;
}
