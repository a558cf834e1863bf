// The controller chip as the driver uses it: initialisation and presence test, the
// controller mode, single bytes sent and received by busy polling within the poll budget,
// the switches between command, talker and listener roles, and the special command bytes
// (their register sequences and the settings they change). It touches the card only
// through PortIo.
#pragma once

#include <cstdint>

#include "gpibcommon/command_bytes.h"
#include "ieeedrv/port_io.h"
#include "ieeedrv/tms9914.h"

namespace qvl::gpib {

// The settings the driver keeps, with their values at load.
struct DriverSettings {
  uint8_t eosChar = 0x13;
  bool eosOn = false;
  bool timeoutOn = true;
  bool longMode = false;
  uint8_t factor = 1;
  uint32_t pollBudget = 500;
  bool eoiOnLast = false;
  uint8_t parallelPollResponse = 0;
  uint16_t lastStatus = 0;
  bool hardwareAbsent = false;
};

// Controller modes. The command mode carries kModeAccepted or kModeAwaiting besides.
constexpr uint16_t kModeUnset = 0;
constexpr uint16_t kModeCommand = 0x80;
constexpr uint16_t kModeAccepted = 2; // the last byte was taken
constexpr uint16_t kModeAwaiting = 4; // a byte waits to be taken
constexpr uint16_t kModeTalkerIdle = kModeAccepted;
constexpr uint16_t kModeTalkerBusy = kModeAwaiting;
constexpr uint16_t kModeListenerReleased = 5;
constexpr uint16_t kModeListener = 3;
// The modes, tested bit by bit, that make a write or a read switch roles first.
constexpr uint16_t kModesNeedingTalker = 0x83;
constexpr uint16_t kModesNeedingListener = 0x82;

class Controller final : public CommandBus {
public:
  // untimedPollLimit bounds a wait while the time-out is off: it ends as a time-out after
  // that many polls. pollUnit is the poll budget per unit of the time-out factor.
  Controller(PortIo &io, DriverSettings &settings, uint16_t base, uint32_t untimedPollLimit,
             uint32_t pollUnit = 500)
      : io_(io), settings_(settings), base_(base), untimedPollLimit_(untimedPollLimit), pollUnit_(pollUnit) {}

  // Resets the chip, pulses IFC and tests for the card; false (and hardwareAbsent) when
  // the bus status does not answer as a controller's should. The mode is left as it is.
  bool initialise();

  uint16_t mode() const { return mode_; }

  // One command byte (ATN asserted), taking control first when not in command mode.
  // Result 0, 4 (no listener) or 9 (not accepted in time).
  uint16_t sendCommand(uint8_t value, bool last);
  // Becomes talker when the mode asks for it; then sendData for each byte.
  void prepareTalker();
  uint16_t sendData(uint8_t value, bool last);
  // Becomes listener when the mode asks for it; then receive for each byte.
  // Result 0, 5 (END), 6 (EOS character) or 7 (time-out; nothing stored).
  void prepareListener();
  uint16_t receive(uint8_t &value);

  uint8_t busStatus();

  // The special command bytes. Unsupported here: the service request wait and the
  // reserved bytes (kStatusUnsupported, nothing consumed).
  StepResult command(uint8_t byte, bool last) override;
  void interfaceClear() override; // also releases REN
  void remoteEnable(bool on) override;
  void parallelPoll() override;
  void eosCharacter(uint8_t character) override { settings_.eosChar = character; }
  void eos(bool on) override { settings_.eosOn = on; }
  // The poll budget follows a new factor only at the next timeoutOn or longTimeout.
  void timeoutFactor(uint8_t factor) override { settings_.factor = factor; }
  void timeoutOn() override;   // budget factor x poll unit
  void timeoutOff() override;  // waits end when the chip reports, or at untimedPollLimit
  void longTimeout() override; // budget factor x factor x poll unit
  void eoiOnLast(bool on) override { settings_.eoiOnLast = on; }
  StepResult waitServiceRequest() override;
  void standby() override;
  StepResult reserved(uint8_t byte) override;
  void pause() override; // 2 x factor x factor x poll unit reads of the bus status
  bool countsByteWithoutParameter() const override { return true; }

private:
  uint8_t in(uint16_t reg) { return io_.in(static_cast<uint16_t>(base_ + reg)); }
  void out(uint16_t reg, uint8_t v) { io_.out(static_cast<uint16_t>(base_ + reg), v); }
  void aux(uint8_t command) { out(tms9914::kAuxCommand, command); }
  uint16_t sendByte(uint8_t value, bool last);
  uint16_t waitAccepted();
  uint16_t waitArrived();
  uint32_t budget(uint32_t multiplier) const { return settings_.factor * multiplier * pollUnit_; }

  PortIo &io_;
  DriverSettings &settings_;
  uint16_t base_;
  uint32_t untimedPollLimit_;
  uint32_t pollUnit_;
  uint16_t mode_ = kModeUnset;
};

} // namespace qvl::gpib
