/*
 * Simulates the controller chip behind port reads and writes: out stores data bytes and runs
 * auxiliary commands, while reads of the two interrupt status registers and the bus status call
 * step, which offers a stored data byte to the bus and, in listen-only mode, pulls the talker's
 * next byte. Interrupt status bits raised by step stay until that register is read, and the read
 * clears them. record logs each access when tracing is on.
 */
#include "ieeedrv/sim_tms9914.h"

namespace qvl::gpib {

using namespace tms9914;

// A read merges into the previous entry only when that entry is a read of the same register with
// the same value; writes always start a new entry. Once kTraceLimit entries exist, new entries are
// dropped but repeats still add to the last one.
void SimTms9914::record(bool write, uint8_t reg, uint8_t value) {
  if (!tracing_)
    return;
  if (!write && !trace_.empty()) {
    RegisterAccess &last = trace_.back();
    if (!last.write && last.reg == reg && last.value == value && last.repeat < UINT32_MAX) {
      ++last.repeat;
      return;
    }
  }
  if (trace_.size() < kTraceLimit)
    trace_.push_back({write, reg, value, 1});
}

// Built from the trace, so it is empty unless tracing was on while the writes happened.
std::vector<uint8_t> SimTms9914::writesTo(uint8_t reg) const {
  std::vector<uint8_t> values;
  for (const auto &a : trace_)
    if (a.write && a.reg == reg)
      values.push_back(a.value);
  return values;
}

void SimTms9914::step() {
  // While the software reset is set, no byte moves in either direction.
  if (reset_)
    return;
  if (dataOut_) {
    SimBus::Offer offer = SimBus::Offer::kHeldOff;
    if (atn_)
      offer = bus_.command(dataOut_->value);
    else if (talkOnly_)
      offer = bus_.data(dataOut_->value, dataOut_->eoi);
    // Neither commanding nor talking: nobody takes part in the handshake, so the byte
    // just waits.
    if (offer == SimBus::Offer::kAccepted) {
      dataOut_.reset();
      intStatus0_ |= kByteOut;
    } else if (offer == SimBus::Offer::kNoListener) {
      // The byte is kept, so every later poll offers it again and sets the error bit again until
      // it is taken or dropped.
      intStatus1_ |= kError;
    }
  }
  // A new byte is taken only after interrupt status 0 was read since the last one, because only
  // that read clears kByteIn. With holdoff-all set, readyForByte_ drops after each byte, so the
  // driver must release the holdoff before the next.
  if (listenOnly_ && !atn_ && readyForByte_ && !(intStatus0_ & kByteIn)) {
    if (auto b = bus_.talkerByte()) {
      dataIn_ = b->value;
      intStatus0_ |= kByteIn;
      if (b->eoi)
        intStatus0_ |= kEnd;
      readyForByte_ = !holdoffAll_;
    }
  }
}

uint8_t SimTms9914::busStatus() const {
  uint8_t v = 0;
  if (atn_)
    v |= kBusAtn;
  // DAV, NDAC, EOI and IFC are never reported.
  if (!readyForByte_)
    v |= kBusNrfd;
  if (bus_.serviceRequest())
    v |= kBusSrq;
  if (bus_.remoteEnable())
    v |= kBusRen;
  return v;
}

uint8_t SimTms9914::in(uint16_t port) {
  // A port outside the eight registers reads 0xFF and is not recorded; an absent card also reads
  // 0xFF but is recorded.
  if (port < base_ || port >= base_ + kPortCount)
    return 0xFF;
  auto reg = static_cast<uint8_t>(port - base_);
  uint8_t v = 0xFF;
  if (present_) {
    switch (reg) {
    case kIntStatus0:
      // step runs before the read, so the value returned already reflects this poll; since the
      // read clears the register, each raised bit is seen once.
      step();
      v = intStatus0_;
      intStatus0_ = 0; // reading clears the interrupt status
      break;
    case kIntStatus1:
      step();
      v = intStatus1_;
      intStatus1_ = 0;
      break;
    case kBusStatus:
      step();
      v = busStatus();
      break;
    case kCommandPassThrough:
      v = passThrough_;
      break;
    case kDataIn:
      v = dataIn_;
      break;
    default:
      v = 0xFF;
      break;
    }
  }
  record(false, reg, v);
  return v;
}

void SimTms9914::out(uint16_t port, uint8_t value) {
  if (port < base_ || port >= base_ + kPortCount)
    return;
  auto reg = static_cast<uint8_t>(port - base_);
  // Writes are recorded even when the card is absent.
  record(true, reg, value);
  if (!present_)
    return;
  switch (reg) {
  case kAuxCommand:
    auxiliary(value);
    break;
  case kDataOut:
    // EOI is attached only when the send-EOI command armed it and the chip is not commanding; the
    // flag is consumed by this byte. A new write replaces any byte not yet accepted.
    dataOut_ = BusByte{value, sendEoi_ && !atn_};
    sendEoi_ = false;
    intStatus0_ &= static_cast<uint8_t>(~kByteOut);
    break;
  default: // interrupt masks and the board control register change nothing simulated
    break;
  }
}

void SimTms9914::auxiliary(uint8_t command) {
  // Bit 7 selects set or clear and the low five bits select the command: 0x89 is command 0x09 with
  // set, listen only on.
  bool set = (command & 0x80) != 0;
  switch (command & 0x1F) {
  case 0x00: // software reset
    reset_ = set;
    if (set) {
      // The reset does not change atn_, and it leaves the listener holdoff held until a release.
      talkOnly_ = listenOnly_ = holdoffAll_ = readyForByte_ = sendEoi_ = false;
      intStatus0_ = intStatus1_ = 0;
      dataOut_.reset();
    }
    break;
  case 0x02: // release the holdoff
    readyForByte_ = true;
    break;
  case 0x03:
    holdoffAll_ = set;
    break;
  case 0x05: // new byte available false: a byte not yet taken is dropped
    dataOut_.reset();
    break;
  case 0x08:
    sendEoi_ = true;
    break;
  case 0x09:
    listenOnly_ = set;
    break;
  case 0x0A:
    talkOnly_ = set;
    if (!set)
      dataOut_.reset();
    break;
  case 0x0B: // go to standby
    atn_ = false;
    break;
  case 0x0C: // take control asynchronously
    atn_ = true;
    dataOut_.reset();
    break;
  case 0x0E: // parallel poll: the lines are latched into the pass-through register
    parallelPoll_ = set;
    // The poll lines are latched once at set; later changes on the bus show only after another
    // set.
    if (set)
      passThrough_ = bus_.parallelPoll();
    break;
  case 0x0F: // interface clear: the system controller becomes the active controller
    // Only the set form acts; the clear form changes nothing.
    if (set) {
      bus_.interfaceClear();
      atn_ = true;
    }
    break;
  case 0x10:
    bus_.setRemoteEnable(set);
    break;
  default:
    break;
  }
}

} // namespace qvl::gpib
