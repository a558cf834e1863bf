// The command bytes of one write-commands request, run in order against a back end: the
// driver's controller or the vendor library's board. GPIB command bytes are sent, special
// bytes become the back end's operations, and any byte above the special ones ends the
// request.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace qvl::gpib {

// What an operation tells the executor: go on with the next byte (no value), or end the
// request with this status. A back end may end a request with kStatusDone (the vendor
// mapping does when a command byte is not taken).
using StepResult = std::optional<uint16_t>;
constexpr StepResult kGoOn = std::nullopt;

// One back end. Each operation runs one special byte; settings it keeps (EOS character,
// time-out factor and modes) are its own, and it changes nothing else.
class CommandBus {
public:
  virtual ~CommandBus() = default;

  // A GPIB command byte (below the special ones), sent with ATN; `last` when no byte of
  // the request follows it.
  virtual StepResult command(uint8_t byte, bool last) = 0;
  virtual void interfaceClear() = 0;
  virtual void remoteEnable(bool on) = 0;
  // Conducts a parallel poll and keeps the response for the status bytes.
  virtual void parallelPoll() = 0;
  virtual void eosCharacter(uint8_t character) = 0;
  virtual void eos(bool on) = 0;
  virtual void timeoutFactor(uint8_t factor) = 0;
  virtual void timeoutOn() = 0;
  virtual void timeoutOff() = 0;
  virtual void longTimeout() = 0;
  virtual void eoiOnLast(bool on) = 0;
  virtual StepResult waitServiceRequest() = 0;
  virtual void standby() = 0;
  // A special byte with no action defined (special::kReservedFirst to kReservedLast).
  virtual StepResult reserved(uint8_t byte) = 0;
  virtual void pause() = 0;

  // Whether a request that ends because the EOS character or the time-out factor is
  // missing counts the special byte that asked for it.
  virtual bool countsByteWithoutParameter() const = 0;
};

struct CommandOutcome {
  uint16_t status;
  uint16_t count; // bytes consumed before the request ended (parameter bytes count)
};

CommandOutcome runCommandBytes(std::span<const uint8_t> bytes, CommandBus &bus);

} // namespace qvl::gpib
