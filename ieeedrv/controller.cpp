/*
 * Drives the controller chip through PortIo with busy polling, keeping in mode_ the current role
 * (command, talker or listener) and whether the last byte was taken. sendCommand takes control on
 * its own, while writes and reads must call prepareTalker or prepareListener first, then sendData
 * or receive once per byte; the prepare calls switch roles only when mode_ has one of the tested
 * bits. The settings are held by reference and shared with the owning driver, which reads them for
 * the status bytes while the special command bytes here change them.
 */
#include "ieeedrv/controller.h"

#include "gpibcommon/protocol.h"

namespace qvl::gpib {

using namespace tms9914;

bool Controller::initialise() {
  out(kBoardControl, kBoardControlValue);
  aux(kAuxResetOn);
  out(kIntMask0, 0x00);
  out(kIntMask1, 0x01);
  aux(kAuxIfcOn);
  aux(kAuxResetOff);
  aux(kAuxHoldoffAll);
  // A controller that just sent IFC asserts ATN; handshake lines may be either way.
  uint8_t bus = in(kBusStatus);
  // With NDAC and NRFD masked out, exactly the ATN bit must remain; a port reading 0xFF also
  // carries the other bus bits and fails.
  bool present = (bus & static_cast<uint8_t>(~(kBusNdac | kBusNrfd))) == kBusAtn;
  // The driver answers every later request with kStatusCardAbsent while this is set.
  settings_.hardwareAbsent = !present;
  aux(kAuxIfcOff);
  return present;
}

// The budget counts down only while the time-out is on; with it off a wait ends when the
// chip reports, or as a time-out after untimedPollLimit polls, so a silent or absent
// device cannot hold the driver for ever.
uint16_t Controller::waitAccepted() {
  uint32_t n = settings_.pollBudget;
  // A zero budget (time-out factor 0) ends at once, before --n could wrap to the largest count.
  if (n == 0)
    return kStatusSendTimeout;
  uint32_t untimed = untimedPollLimit_;
  for (;;) {
    if (in(kIntStatus0) & kByteOut) {
      // Keeps the command bit and swaps Awaiting for Accepted, so the next sendByte does not wait
      // on this byte again.
      mode_ = static_cast<uint16_t>((mode_ & kModeCommand) + kModeAccepted);
      return kStatusDone;
    }
    // The chip's error bit ends the wait with no listener, even with budget left.
    if (in(kIntStatus1) & kError)
      return kStatusNoListener;
    if (settings_.timeoutOn) {
      if (--n == 0)
        return kStatusSendTimeout;
    } else if (--untimed == 0) {
      return kStatusSendTimeout;
    }
  }
}

uint16_t Controller::waitArrived() {
  uint32_t n = settings_.pollBudget;
  if (n == 0) {
    // On a time-out the mode becomes ListenerReleased, so the next receive does not release the
    // holdoff a second time.
    mode_ = kModeListenerReleased;
    return kStatusReadTimeout;
  }
  uint32_t untimed = untimedPollLimit_;
  for (;;) {
    // Two status reads for each step of the budget, so a read wait polls twice as often as a send
    // wait.
    for (int k = 0; k < 2; ++k) {
      uint8_t s = in(kIntStatus0);
      if (s & kByteIn)
        return (s & kEnd) ? kStatusEnd : kStatusDone;
    }
    bool expired = settings_.timeoutOn ? --n == 0 : --untimed == 0;
    if (expired) {
      mode_ = kModeListenerReleased;
      return kStatusReadTimeout;
    }
  }
}

uint16_t Controller::sendByte(uint8_t value, bool last) {
  // After a send time-out the previous byte may still be pending; it is waited for first, and a
  // second failure returns before anything is written.
  if (mode_ & kModeAwaiting) {
    uint16_t r = waitAccepted();
    if (r != kStatusDone)
      return r;
  }
  // EOI goes only with data bytes, never with command bytes.
  if (!(mode_ & kModeCommand) && last && settings_.eoiOnLast)
    aux(kAuxSendEoi);
  out(kDataOut, value);
  // Awaiting is set before the wait, so a time-out leaves it and the next byte waits for this one
  // first.
  mode_ = static_cast<uint16_t>((mode_ & kModeCommand) + kModeAwaiting);
  return waitAccepted();
}

uint16_t Controller::sendCommand(uint8_t value, bool last) {
  if (!(mode_ & kModeCommand)) {
    aux(kAuxTakeControl);
    aux(kAuxListenOnlyOff);
    mode_ = kModeCommand;
    aux(kAuxTalkOnlyOn);
    aux(kAuxReleaseHoldoffSet);
  }
  return sendByte(value, last);
}

void Controller::prepareTalker() {
  // Tested bit by bit: mode 2 (idle talker after a write) gives 2 & 0x83 = 2, so each write sets
  // the talker up again, while mode 4 (a byte still awaited) gives 0 and does not.
  if (mode_ & kModesNeedingTalker) {
    aux(kAuxListenOnlyOff);
    aux(kAuxTalkOnlyOn);
    mode_ = kModeTalkerIdle;
    aux(kAuxNewByteFalse);
    aux(kAuxStandby);
  }
}

uint16_t Controller::sendData(uint8_t value, bool last) { return sendByte(value, last); }

void Controller::prepareListener() {
  // Mode 3 (after a byte was read) gives 3 & 0x82 = 2 and sets the listener up again; mode 5
  // (after a time-out) gives 0 and keeps the listener as it is.
  if (mode_ & kModesNeedingListener) {
    aux(kAuxTalkOnlyOff);
    mode_ = kModeListenerReleased;
    aux(kAuxListenOnlyOn);
    (void)in(kDataIn);
    aux(kAuxNewByteFalse);
    aux(kAuxReleaseHoldoff);
    aux(kAuxStandby);
  }
}

uint16_t Controller::receive(uint8_t &value) {
  // prepareListener has already released the holdoff for the first byte; every later byte releases
  // the one the previous byte left.
  if (mode_ == kModeListenerReleased)
    mode_ = kModeListener;
  else
    aux(kAuxReleaseHoldoff);
  uint16_t r = waitArrived();
  if (r == kStatusDone) {
    value = in(kDataIn);
    // EOS is tested only on plain bytes: a byte with EOI that also equals the EOS character
    // reports kStatusEnd.
    if (settings_.eosOn && value == settings_.eosChar)
      r = kStatusEos;
  } else if (r == kStatusEnd) {
    value = in(kDataIn);
  }
  return r;
}

StepResult Controller::command(uint8_t byte, bool last) {
  uint16_t r = sendCommand(byte, last);
  // kGoOn lets the command byte run carry on; any other status ends it with that status.
  return r == kStatusDone ? kGoOn : StepResult(r);
}

void Controller::interfaceClear() {
  out(kBoardControl, kBoardControlValue);
  aux(kAuxIfcOn);
  aux(kAuxRenOff);
  aux(kAuxIfcOff);
}

void Controller::remoteEnable(bool on) {
  out(kBoardControl, kBoardControlValue);
  aux(on ? kAuxRenOn : kAuxRenOff);
}

void Controller::parallelPoll() {
  aux(kAuxParallelPollOn);
  settings_.parallelPollResponse = in(kCommandPassThrough);
  aux(kAuxParallelPollOff);
}

void Controller::timeoutOn() {
  settings_.timeoutOn = true;
  settings_.longMode = false;
  // budget(1) is factor × poll unit: factor 3 with unit 500 gives 1500 polls.
  settings_.pollBudget = budget(1);
}

void Controller::timeoutOff() {
  settings_.timeoutOn = false;
  settings_.longMode = false;
}

void Controller::longTimeout() {
  settings_.timeoutOn = true;
  settings_.longMode = true;
  // budget(factor) is factor × factor × poll unit: factor 3 with unit 500 gives 4500 polls.
  settings_.pollBudget = budget(settings_.factor);
}

StepResult Controller::waitServiceRequest() { return kStatusUnsupported; }

void Controller::standby() { aux(kAuxStandby); }

StepResult Controller::reserved(uint8_t) { return kStatusUnsupported; }

void Controller::pause() {
  // Twice the long budget: factor 2 with unit 500 gives 2 × 2 × 2 × 500 = 4000 reads.
  for (uint32_t k = 0, reads = 2 * budget(settings_.factor); k < reads; ++k)
    (void)in(kBusStatus);
}

uint8_t Controller::busStatus() { return in(kBusStatus); }

} // namespace qvl::gpib
