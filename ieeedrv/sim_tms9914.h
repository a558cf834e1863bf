// A simulated TMS9914A on a simulated bus, behind the port I/O interface. It models what
// the driver relies on: the interrupt status bits (byte in, byte out, END, error), the
// auxiliary commands (reset, holdoff, new byte false, EOI, listen only, talk only,
// standby, take control, parallel poll, IFC, REN), the bus status and the data
// registers. The card turns the chip's interface clear into a pulse, so the bus status
// never shows the chip's own IFC. An absent card reads 0xFF everywhere.
//
// Time passes when the driver polls a status register (interrupt status 0 or 1, bus
// status): then a byte written to data out is offered to the bus, and a listening chip
// whose holdoff is released takes the next byte of the talker.
//
// Every register access can be recorded; consecutive identical reads are merged into one
// entry with a repeat count, so long polls stay small.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ieeedrv/port_io.h"
#include "ieeedrv/sim_bus.h"
#include "ieeedrv/tms9914.h"

namespace qvl::gpib {

struct RegisterAccess {
  bool write;
  uint8_t reg; // offset from the base
  uint8_t value;
  uint32_t repeat; // 1, or the number of merged identical reads
  bool operator==(const RegisterAccess &) const = default;
};

class SimTms9914 final : public PortIo {
public:
  static constexpr size_t kTraceLimit = 1 << 20;

  explicit SimTms9914(SimBus &bus, uint16_t base = tms9914::kDefaultBase, bool present = true)
      : bus_(bus), base_(base), present_(present) {}

  uint8_t in(uint16_t port) override;
  void out(uint16_t port, uint8_t value) override;

  void setTracing(bool on) { tracing_ = on; }
  const std::vector<RegisterAccess> &trace() const { return trace_; }
  void clearTrace() { trace_.clear(); }
  // The values written to one register, in order (e.g. the auxiliary commands).
  std::vector<uint8_t> writesTo(uint8_t reg) const;

  bool atn() const { return atn_; }
  bool talkOnly() const { return talkOnly_; }
  bool listenOnly() const { return listenOnly_; }

private:
  void record(bool write, uint8_t reg, uint8_t value);
  void step();
  void auxiliary(uint8_t command);
  uint8_t busStatus() const;

  SimBus &bus_;
  uint16_t base_;
  bool present_;
  bool tracing_ = false;
  std::vector<RegisterAccess> trace_;

  bool reset_ = false;
  bool atn_ = false;
  bool talkOnly_ = false;
  bool listenOnly_ = false;
  bool holdoffAll_ = false;
  bool readyForByte_ = false; // listener handshake released
  bool sendEoi_ = false;
  bool parallelPoll_ = false;
  uint8_t intStatus0_ = 0;
  uint8_t intStatus1_ = 0;
  uint8_t dataIn_ = 0;
  uint8_t passThrough_ = 0;
  std::optional<BusByte> dataOut_; // written, not yet accepted
};

} // namespace qvl::gpib
