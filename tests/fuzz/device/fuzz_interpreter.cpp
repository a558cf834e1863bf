// Any bytes as command lines (one per line) on a fresh device: every line must get a
// reply within bounds, and nothing may crash or leak. Between lines the background pass
// runs and the device clock moves on, so monitors are scanned and PID loops step.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "device/channels/channel_device.h"
#include "device/device.h"
#include "device/host/background.h"
#include "device/interp/interpreter.h"
#include "fuzz_module.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  qvl::FakeClock clock;
  qvl::dev::Device device(clock);
  qvl::dev::startChannels(device.core());
  device.core().prefix = "3";
  qvl::fuzz::installModules(device.core());
  std::string_view input(reinterpret_cast<const char *>(data), size);
  while (!input.empty()) {
    size_t eol = input.find('\n');
    std::string_view line = input.substr(0, eol);
    qvl::dev::executeLine(device.core(), line);
    std::string reply = qvl::dev::routerReply(device.core());
    if (reply.empty() || reply.size() > qvl::dev::kRouterReplyMax)
      __builtin_trap();
    qvl::fuzz::checkInvariants(device.core());
    qvl::dev::backgroundPass(device);
    qvl::fuzz::checkInvariants(device.core());
    clock.advance(37);
    input.remove_prefix(eol == std::string_view::npos ? input.size() : eol + 1);
  }
  return 0;
}
