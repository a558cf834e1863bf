// A driver on a simulated chip and bus, with helpers to send request packets.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ieeedrv/driver.h"
#include "ieeedrv/sim_bus.h"
#include "ieeedrv/sim_tms9914.h"

namespace qvl::gpib::testing {

// Sends a fixed list of bytes while it talks, EOI where asked.
class ScriptedTalker final : public SimInstrument {
public:
  // Replays the given bytes in order, once each.
  ScriptedTalker(uint8_t address, std::vector<BusByte> bytes) : SimInstrument(address), bytes_(std::move(bytes)) {}
  // Data sent to this instrument is dropped.
  void takeData(uint8_t, bool) override {}
  std::optional<BusByte> sendData() override {
    // Once the list is used up, it answers nothing; it never starts over.
    if (next_ >= bytes_.size())
      return std::nullopt;
    return bytes_[next_++];
  }

private:
  std::vector<BusByte> bytes_;
  size_t next_ = 0;
};

// status and count are the first four output bytes, little-endian; data is whatever the driver
// returned after them.
struct Reply {
  int32_t result;
  uint32_t returned;
  uint16_t status;
  uint16_t count;
  std::vector<uint8_t> data;
};

class SimDriver : public ::testing::Test {
protected:
  // Members are built in declaration order, bus, chip, then driver, so chip and driver can take
  // references. The bus is populated and tracing turned on before load, so the load's accesses
  // appear in the trace.
  explicit SimDriver(bool present = true, DriverOptions options = {})
      : chip(bus, tms9914::kDefaultBase, present), driver(chip, options) {
    populateStandardBus(bus);
    chip.setTracing(true);
    driver.load();
  }

  // Op and count go out little-endian, for example packet(0x0102, 5) gives {0x02, 0x01, 5, 0},
  // followed by the bytes.
  static std::vector<uint8_t> packet(uint16_t op, uint16_t count, std::vector<uint8_t> bytes = {}) {
    std::vector<uint8_t> p = {static_cast<uint8_t>(op), static_cast<uint8_t>(op >> 8), static_cast<uint8_t>(count),
                              static_cast<uint8_t>(count >> 8)};
    p.insert(p.end(), bytes.begin(), bytes.end());
    return p;
  }

  Reply call(const std::vector<uint8_t> &input, size_t outputSize, uint32_t code = kIoctlRequest) {
    // The 0xEE fill makes bytes the driver did not write easy to tell apart from written zeros.
    std::vector<uint8_t> out(outputSize, 0xEE);
    IoctlResult r = driver.deviceIoControl(code, input, out);
    Reply reply{r.result, r.returned, 0, 0, {}};
    // Each field is decoded only when returned covers it, so a reply with nothing returned leaves
    // status and count at 0.
    if (r.returned >= 2)
      reply.status = static_cast<uint16_t>(out[0] | out[1] << 8);
    if (r.returned >= 4)
      reply.count = static_cast<uint16_t>(out[2] | out[3] << 8);
    if (r.returned > 4)
      reply.data.assign(out.begin() + 4, out.begin() + r.returned);
    return reply;
  }

  Reply commands(std::vector<uint8_t> bytes) {
    auto n = static_cast<uint16_t>(bytes.size());
    return call(packet(kOpWriteCommands, n, std::move(bytes)), 4);
  }
  Reply writeData(const std::string &text) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    return call(packet(kOpWriteData, static_cast<uint16_t>(bytes.size()), bytes), 4);
  }
  // The output is exactly the header plus count bytes; one byte less is refused as too small in
  // RefusedPacketsGetAStatusOnly.
  Reply readData(uint16_t count) { return call(packet(kOpReadData, count), 4u + count); }
  Reply readStatus(uint16_t count) { return call(packet(kOpReadStatus, count), 4u + count); }

  static std::string text(const std::vector<uint8_t> &bytes) { return std::string(bytes.begin(), bytes.end()); }

  SimBus bus;
  SimTms9914 chip;
  Driver driver;
};

} // namespace qvl::gpib::testing
