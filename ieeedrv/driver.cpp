/*
 * Turns one DeviceIoControl into one packet operation: the code is checked first, then the 4-byte
 * packet header, the output room and the input length, and only then is one of the four operations
 * run against the controller. Each operation gives a status and a count, which are written to the
 * reply header and kept as lastStatus for the next read-status. The settings live in this object
 * and the controller holds a reference to them, so special command bytes, status bytes and
 * time-outs all see the same values.
 */
#include "ieeedrv/driver.h"

#include <algorithm>


namespace qvl::gpib {

namespace {

uint16_t get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
void put16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v & 0xFF);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// A given limit is kept; 0 gives 255 × 255 × pollUnit, e.g. 32,512,500 for unit 500, clamped to at
// least 1 so the untimed countdown can never start at zero and wrap.
uint32_t untimedLimit(const DriverOptions &o) {
  if (o.untimedPollLimit != 0)
    return o.untimedPollLimit;
  uint64_t longest = 255ull * 255ull * o.pollUnit;
  return static_cast<uint32_t>(std::clamp<uint64_t>(longest, 1, UINT32_MAX));
}

} // namespace

// settings_ is declared before controller_, so it is built before the controller binds its
// reference to it.
Driver::Driver(PortIo &io, DriverOptions options)
    : options_(options), controller_(io, settings_, options.base, untimedLimit(options), options.pollUnit) {
  // Matches the load budget to timeoutOn's factor × unit at factor 1 when the unit is not 500.
  settings_.pollBudget = options_.pollUnit;
}

void Driver::load() { controller_.initialise(); }

IoctlResult Driver::deviceIoControl(uint32_t code, std::span<const uint8_t> input,
                                    std::span<uint8_t> output) {
  // Open and close notifications succeed with no output.
  if (code == kIoctlOpen || code == kIoctlClose)
    return {0, 0};
  if (code != kIoctlRequest)
    return {-1, 0};

  // Replies that carry a status only: 2 bytes when the caller left room for them.
  auto statusOnly = [&](uint16_t status) -> IoctlResult {
    // An output of 0 or 1 byte cannot take a status, so the call still succeeds but returns
    // nothing.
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
    // Reads need room for the header and count bytes: reading 10 data bytes needs 14 output bytes.
    needed = kPacketHeader + count;
    break;
  default:
    return statusOnly(kStatusUnknownOperation);
  }
  if (output.size() < needed)
    return statusOnly(kStatusOutputTooSmall);
  bool sends = op == kOpWriteCommands || op == kOpWriteData;
  // Writes need count payload bytes after the header; further input bytes are ignored.
  if (sends && input.size() < kPacketHeader + count)
    return statusOnly(kStatusShortRequest);
  // An absent card answers every valid packet with status 255 and count 0, without touching
  // lastStatus.
  if (settings_.hardwareAbsent) {
    put16(output, 0, kStatusCardAbsent);
    put16(output, 2, 0);
    return {0, 4};
  }

  auto payloadIn = input.subspan(kPacketHeader, sends ? count : 0);
  // Output beyond header plus count is left unwritten and is not returned.
  auto payloadOut = output.subspan(kPacketHeader, sends ? 0 : count);
  Outcome o{};
  switch (op) {
  case kOpWriteCommands: o = writeCommands(payloadIn); break;
  case kOpReadStatus: o = readStatus(payloadOut); break;
  case kOpWriteData: o = writeData(payloadIn); break;
  case kOpReadData: o = readData(payloadOut); break;
  }
  // Also after a read-status, which always gives Done, so the next status read shows 0.
  settings_.lastStatus = o.status;
  put16(output, 0, o.status);
  put16(output, 2, o.count);
  // Writes return only the 4-byte header; reads return the header plus the bytes produced, e.g. 4
  // + 3 when a read ends after 3 bytes.
  return {0, static_cast<uint32_t>(kPacketHeader + (sends ? 0 : o.count))};
}

Driver::Outcome Driver::writeCommands(std::span<const uint8_t> bytes) {
  CommandOutcome o = runCommandBytes(bytes, controller_);
  return {o.status, o.count};
}

uint8_t Driver::statusLines() {
  using namespace tms9914;
  using namespace statusbyte;
  uint8_t bus = controller_.busStatus();
  uint8_t v = 0;
  if (bus & kBusRen) v |= kLineRen;
  if (bus & kBusAtn) v |= kLineAtn;
  if (bus & kBusSrq) v |= kLineSrq;
  if (bus & kBusIfc) v |= kLineIfc;
  if (bus & kBusEoi) v |= kLineEoi;
  if (settings_.eoiOnLast) v |= kEoiOnLast;
  if (settings_.timeoutOn) v |= kTimeoutOn;
  if (settings_.eosOn) v |= kEosOn;
  return v;
}

Driver::Outcome Driver::readStatus(std::span<uint8_t> out) {
  using namespace statusbyte;
  // Status bytes 5 to 7 hold fixed values of the driver, besides the long mode bit.
  constexpr uint8_t kFixed5 = 1, kFixed6 = 7, kFixedModes = 0x02;
  // Bytes past the eighth status byte stay zero.
  std::fill(out.begin(), out.end(), 0);
  uint8_t bytes[kCount] = {};
  bytes[kParallelPoll] = settings_.parallelPollResponse;
  // Only the low byte of the status fits; every status code defined is at most 255.
  bytes[kLastStatus] = static_cast<uint8_t>(settings_.lastStatus);
  bytes[kEosCharacter] = settings_.eosChar;
  bytes[kTimeoutFactor] = settings_.factor;
  bytes[5] = kFixed5;
  bytes[6] = kFixed6;
  bytes[kModes] = static_cast<uint8_t>(kFixedModes | (settings_.longMode ? kLongMode : 0));
  // A shorter request gets a prefix: count 2 returns only the parallel poll and last status bytes,
  // and the chip is not read.
  std::copy_n(bytes, std::min(out.size(), kCount), out.begin());
  // The lines are read from the chip only when asked for.
  if (out.size() > kLinesAndModes)
    out[kLinesAndModes] = statusLines();
  // The count is the whole requested length, zero fill included.
  return {kStatusDone, static_cast<uint16_t>(out.size())};
}

Driver::Outcome Driver::writeData(std::span<const uint8_t> bytes) {
  controller_.prepareTalker();
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The last flag asks for EOI on the final byte, when EOI on last is on.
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
    // A time-out stores nothing, so the count leaves out the missing byte.
    if (r == kStatusReadTimeout)
      return {r, static_cast<uint16_t>(n)};
    out[n++] = d;
    // A byte that ends the read by END or EOS is stored and counted first.
    if (r != kStatusDone)
      return {r, static_cast<uint16_t>(n)};
  }
  // A full buffer ends with Done even if the device had more to send.
  return {kStatusDone, static_cast<uint16_t>(n)};
}

} // namespace qvl::gpib
