/*
 * Walks one request's bytes in order and dispatches each one to the back end. Bytes below
 * special::kFirst go to command, and bytes above special::kLast end the request. The two bytes
 * listed in kParameterBytes take the following byte as their argument, and every other special
 * byte goes through runSpecial. A StepResult holding a status stops the walk, and the count is the
 * index of the byte that stopped it.
 */
#include "gpibcommon/command_bytes.h"

#include "gpibcommon/protocol.h"

namespace qvl::gpib {

namespace {

// The special bytes followed by a parameter: the operation that takes it, and the status
// that ends the request when no byte follows.
struct ParameterByte {
  uint8_t byte;
  void (CommandBus::*run)(uint8_t);
  uint16_t missing;
};
constexpr ParameterByte kParameterBytes[] = {
    {special::kEosCharacter, &CommandBus::eosCharacter, kStatusNoEosChar},
    {special::kTimeoutFactor, &CommandBus::timeoutFactor, kStatusNoFactor},
};

// Runs the special byte b that takes no parameter.
StepResult runSpecial(uint8_t b, CommandBus &bus) {
  using namespace special;
  switch (b) {
  case kInterfaceClear: bus.interfaceClear(); break;
  case kRemoteEnableOn: bus.remoteEnable(true); break;
  case kRemoteEnableOff: bus.remoteEnable(false); break;
  case kParallelPoll: bus.parallelPoll(); break;
  case kEosOn: bus.eos(true); break;
  case kEosOff: bus.eos(false); break;
  case kTimeoutOn: bus.timeoutOn(); break;
  case kTimeoutOff: bus.timeoutOff(); break;
  case kEoiOnLastOn: bus.eoiOnLast(true); break;
  case kEoiOnLastOff: bus.eoiOnLast(false); break;
  case kWaitServiceRequest: return bus.waitServiceRequest();
  case kStandby: bus.standby(); break;
  case kLongTimeout: bus.longTimeout(); break;
  case kPause: bus.pause(); break;
  // Special bytes without a case here are left to the back end's reserved.
  default: return bus.reserved(b);
  }
  return kGoOn;
}

} // namespace

CommandOutcome runCommandBytes(std::span<const uint8_t> bytes, CommandBus &bus) {
  size_t i = 0;
  auto end = [&](uint16_t status, size_t count) { return CommandOutcome{status, static_cast<uint16_t>(count)}; };
  while (i < bytes.size()) {
    uint8_t b = bytes[i];
    if (b < special::kFirst) {
      // `last` is set only for the request's final byte.
      if (StepResult r = bus.command(b, i + 1 == bytes.size()))
        return end(*r, i);
      ++i;
      continue;
    }
    if (b > special::kLast)
      return end(kStatusAboveSpecial, i);
    const ParameterByte *withParameter = nullptr;
    for (const ParameterByte &p : kParameterBytes)
      if (p.byte == b)
        withParameter = &p;
    if (withParameter) {
      if (i + 1 == bytes.size())
        return end(withParameter->missing, bus.countsByteWithoutParameter() ? i + 1 : i);
      (bus.*withParameter->run)(bytes[i + 1]);
      // Both the special byte and its parameter are consumed and counted.
      i += 2;
      continue;
    }
    if (StepResult r = runSpecial(b, bus))
      return end(*r, i);
    ++i;
  }
  return end(kStatusDone, i);
}

} // namespace qvl::gpib
