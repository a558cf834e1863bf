#include "ieeedrv/driver.h"

#include <algorithm>

#include "ieeedrv/status.h"

namespace qvl::gpib {

namespace {

constexpr uint8_t kFirstSpecial = 0x80;
constexpr uint8_t kLastSpecial = 0x93;

uint16_t get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
void put16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v & 0xFF);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

uint32_t untimedLimit(const DriverOptions &o) {
  if (o.untimedPollLimit != 0)
    return o.untimedPollLimit;
  uint64_t longest = 255ull * 255ull * o.pollUnit;
  return static_cast<uint32_t>(std::clamp<uint64_t>(longest, 1, UINT32_MAX));
}

} // namespace

Driver::Driver(PortIo &io, DriverOptions options)
    : options_(options), controller_(io, settings_, options.base, untimedLimit(options)) {
  settings_.pollBudget = options_.pollUnit;
}

void Driver::load() { controller_.initialise(); }

IoctlResult Driver::deviceIoControl(uint32_t code, std::span<const uint8_t> input,
                                    std::span<uint8_t> output) {
  if (code == kIoctlOpen || code == kIoctlClose)
    return {0, 0};
  if (code != kIoctlRequest)
    return {-1, 0};

  // Replies that carry a status only: 2 bytes when the caller left room for them.
  auto statusOnly = [&](uint16_t status) -> IoctlResult {
    if (output.size() <= 1)
      return {0, 0};
    put16(output, 0, status);
    return {0, 2};
  };

  if (input.size() < kPacketHeader)
    return statusOnly(kStatusShortRequest);
  uint16_t op = get16(input, 0);
  uint16_t count = get16(input, 2);
  size_t needed;
  switch (op) {
  case kOpWriteCommands:
  case kOpWriteData:
    needed = kPacketHeader;
    break;
  case kOpReadStatus:
  case kOpReadData:
    needed = kPacketHeader + count;
    break;
  default:
    return statusOnly(kStatusUnknownOperation);
  }
  if (output.size() < needed)
    return statusOnly(kStatusOutputTooSmall);
  bool sends = op == kOpWriteCommands || op == kOpWriteData;
  if (sends && input.size() < kPacketHeader + count)
    return statusOnly(kStatusShortRequest);
  if (settings_.hardwareAbsent) {
    put16(output, 0, kStatusCardAbsent);
    put16(output, 2, 0);
    return {0, 4};
  }

  auto payloadIn = input.subspan(kPacketHeader, sends ? count : 0);
  auto payloadOut = output.subspan(kPacketHeader, sends ? 0 : count);
  Outcome o{};
  switch (op) {
  case kOpWriteCommands: o = writeCommands(payloadIn); break;
  case kOpReadStatus: o = readStatus(payloadOut); break;
  case kOpWriteData: o = writeData(payloadIn); break;
  case kOpReadData: o = readData(payloadOut); break;
  }
  settings_.lastStatus = o.status;
  put16(output, 0, o.status);
  put16(output, 2, o.count);
  return {0, static_cast<uint32_t>(kPacketHeader + (sends ? 0 : o.count))};
}

Driver::Outcome Driver::writeCommands(std::span<const uint8_t> bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    uint8_t b = bytes[i];
    if (b < kFirstSpecial) {
      uint16_t r = controller_.sendCommand(b, i + 1 == bytes.size());
      if (r != kStatusDone)
        return {r, static_cast<uint16_t>(i)};
      ++i;
    } else if (b <= kLastSpecial) {
      Outcome o = special(bytes, i);
      if (o.status != kStatusDone)
        return o;
    } else {
      return {kStatusAboveSpecial, static_cast<uint16_t>(i)};
    }
  }
  return {kStatusDone, static_cast<uint16_t>(i)};
}

// Runs the special byte at bytes[i] and moves i past it (and past its parameter). On a
// failure the count is what was consumed before the request ended.
Driver::Outcome Driver::special(std::span<const uint8_t> bytes, size_t &i) {
  uint8_t b = bytes[i];
  bool hasParameter = i + 1 < bytes.size();
  auto budget = [&](uint32_t multiplier) { return settings_.factor * multiplier * options_.pollUnit; };
  switch (b) {
  case 0x80: controller_.interfaceClear(); break;
  case 0x81: controller_.remoteEnable(true); break;
  case 0x82: controller_.remoteEnable(false); break;
  case 0x83: settings_.parallelPollResponse = controller_.parallelPoll(); break;
  case 0x84:
    if (!hasParameter)
      return {kStatusNoEosChar, static_cast<uint16_t>(i + 1)};
    settings_.eosChar = bytes[++i];
    break;
  case 0x85: settings_.eosOn = true; break;
  case 0x86: settings_.eosOn = false; break;
  case 0x87:
    if (!hasParameter)
      return {kStatusNoFactor, static_cast<uint16_t>(i + 1)};
    settings_.factor = bytes[++i];
    break;
  case 0x88:
    settings_.timeoutOn = true;
    settings_.longMode = false;
    settings_.pollBudget = budget(1);
    break;
  case 0x89:
    settings_.timeoutOn = false;
    settings_.longMode = false;
    break;
  case 0x8A: settings_.eoiOnLast = true; break;
  case 0x8B: settings_.eoiOnLast = false; break;
  case 0x8D: controller_.standby(); break;
  case 0x92:
    settings_.timeoutOn = true;
    settings_.longMode = true;
    settings_.pollBudget = budget(settings_.factor);
    break;
  case 0x93: controller_.pause(2 * budget(settings_.factor)); break;
  default: // 0x8C, 0x8E to 0x91
    return {kStatusUnsupported, static_cast<uint16_t>(i)};
  }
  ++i;
  return {kStatusDone, static_cast<uint16_t>(i)};
}

uint8_t Driver::statusLines() {
  using namespace tms9914;
  uint8_t bus = controller_.busStatus();
  uint8_t v = 0;
  if (bus & kBusRen) v |= 0x80;
  if (bus & kBusAtn) v |= 0x40;
  if (bus & kBusSrq) v |= 0x20;
  if (bus & kBusIfc) v |= 0x10;
  if (bus & kBusEoi) v |= 0x08;
  if (settings_.eoiOnLast) v |= 0x04;
  if (settings_.timeoutOn) v |= 0x02;
  if (settings_.eosOn) v |= 0x01;
  return v;
}

Driver::Outcome Driver::readStatus(std::span<uint8_t> out) {
  std::fill(out.begin(), out.end(), 0);
  const uint8_t fixed[kStatusBytes] = {
      settings_.parallelPollResponse,
      static_cast<uint8_t>(settings_.lastStatus),
      0, // the lines, read below only when asked for
      settings_.eosChar,
      settings_.factor,
      1,
      7,
      static_cast<uint8_t>(settings_.longMode ? 6 : 2),
  };
  std::copy_n(fixed, std::min(out.size(), kStatusBytes), out.begin());
  if (out.size() > 2)
    out[2] = statusLines();
  return {kStatusDone, static_cast<uint16_t>(out.size())};
}

Driver::Outcome Driver::writeData(std::span<const uint8_t> bytes) {
  controller_.prepareTalker();
  for (size_t i = 0; i < bytes.size(); ++i) {
    uint16_t r = controller_.sendData(bytes[i], i + 1 == bytes.size());
    if (r != kStatusDone)
      return {r, static_cast<uint16_t>(i)};
  }
  return {kStatusDone, static_cast<uint16_t>(bytes.size())};
}

Driver::Outcome Driver::readData(std::span<uint8_t> out) {
  controller_.prepareListener();
  size_t n = 0;
  while (n < out.size()) {
    uint8_t d = 0;
    uint16_t r = controller_.receive(d);
    if (r == kStatusReadTimeout)
      return {r, static_cast<uint16_t>(n)};
    out[n++] = d;
    if (r != kStatusDone)
      return {r, static_cast<uint16_t>(n)};
  }
  return {kStatusDone, static_cast<uint16_t>(n)};
}

} // namespace qvl::gpib
