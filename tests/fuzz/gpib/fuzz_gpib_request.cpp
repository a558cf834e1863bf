// Any bytes into the driver's request handling, with any output size and control code,
// and any byte stream into the daemon's frame reader. The first byte picks the path.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "gpibcommon/protocol.h"
#include "ieeedrv/driver.h"
#include "ieeedrv/server.h"
#include "ieeedrv/sim_bus.h"
#include "ieeedrv/sim_tms9914.h"

using namespace qvl::gpib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  // Every pause byte costs up to 2 x 255 x 255 polls; a few are enough to cover it.
  if (std::count(data, data + size, 0x93) > 8)
    return 0;
  SimBus bus;
  populateStandardBus(bus);
  SimTms9914 chip(bus, qvl::gpib::tms9914::kDefaultBase, (data[0] & 0x80) == 0);
  // A small poll unit keeps the longest waits and pauses quick.
  Driver driver(chip, DriverOptions{qvl::gpib::tms9914::kDefaultBase, 2, 64});
  driver.load();
  std::span<const uint8_t> rest(data + 1, size - 1);

  if ((data[0] & 1) == 0) {
    // A sequence of calls: code selector, output size (2 bytes), input length, input.
    static const uint32_t codes[] = {kIoctlRequest, kIoctlOpen, kIoctlClose, 0x9C42E401u};
    while (rest.size() >= 4) {
      uint32_t code = codes[rest[0] & 3];
      size_t outSize = static_cast<size_t>(rest[1] | rest[2] << 8) % (wire::kMaxOutput + 1);
      size_t inSize = std::min<size_t>(rest[3], rest.size() - 4);
      std::vector<uint8_t> input(rest.begin() + 4, rest.begin() + 4 + static_cast<std::ptrdiff_t>(inSize));
      std::vector<uint8_t> output(outSize);
      IoctlResult r = driver.deviceIoControl(code, input, output);
      if (r.returned > output.size() || (r.result != 0 && r.result != -1))
        __builtin_trap();
      rest = rest.subspan(4 + inSize);
    }
  } else {
    // A byte stream in chunks, as a client's socket would deliver it.
    FrameHandler frames(driver);
    std::vector<uint8_t> replies;
    size_t chunk = 1 + (data[0] >> 1) % 23;
    while (!rest.empty()) {
      size_t n = std::min(chunk, rest.size());
      if (!frames.feed(rest.first(n), replies))
        break;
      rest = rest.subspan(n);
    }
  }
  return 0;
}
