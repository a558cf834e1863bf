/*
 * Builds and reads the Telnet byte stream of a COM-PORT gateway without doing any I/O: opening,
 * settingsRequest, control and purge return bytes for the caller to send. decode is a state
 * machine driven one byte at a time, and stage_ carries over between calls. Data bytes go through
 * dataByte, option verbs through negotiate, which updates mine_ and theirs_ and may add replies,
 * and each finished subnegotiation goes through subnegotiation, which records the gateway's
 * answered settings, modem state and line errors. settingsAnswered and settingsMatch only mean
 * something once the answers to settingsRequest have passed through decode.
 */
#include "comm/telnet_com_port.h"

namespace qvl::comm {

using namespace telnet;

namespace {

// Three bytes on the wire, IAC then the verb then the option, for example IAC WILL BINARY.
void appendVerb(std::string &out, uint8_t verb, uint8_t option) {
  out += static_cast<char>(kIac);
  out += static_cast<char>(verb);
  out += static_cast<char>(option);
}

// IAC SB COM-PORT command params IAC SE, with IAC inside the parameters doubled.
std::string comPortCommand(uint8_t command, const uint8_t *params, size_t count) {
  // SET-DATASIZE 8 becomes IAC SB 44 2 8 IAC SE. A parameter byte equal to IAC is sent twice so
  // that the receiver does not read it as the start of IAC SE.
  std::string out{static_cast<char>(kIac), static_cast<char>(kSb), static_cast<char>(kComPort),
                  static_cast<char>(command)};
  for (size_t i = 0; i < count; ++i) {
    out += static_cast<char>(params[i]);
    if (params[i] == kIac) out += static_cast<char>(kIac);
  }
  out += static_cast<char>(kIac);
  out += static_cast<char>(kSe);
  return out;
}

std::string comPortByte(uint8_t command, uint8_t value) { return comPortCommand(command, &value, 1); }

// The low byte of parity plus one, so a parity of 0 goes out as 1. settingsMatch compares the
// gateway's answer against this same code.
uint8_t parityCode(const CommSettings &s) { return static_cast<uint8_t>((s.parity & 0xFF) + 1); }
// Only a stopbits of exactly 1 gives code 1; every other value asks for 2.
uint8_t stopCode(const CommSettings &s) { return s.stopbits == 1 ? 1 : 2; }

} // namespace

std::string TelnetComPort::opening() {
  std::string out;
  appendVerb(out, kWill, kComPort);
  appendVerb(out, kWill, kBinary);
  appendVerb(out, kDo, kBinary);
  // Marking these Asked means the gateway's DO or WILL counts as the answer. negotiate replies
  // only from Off, so no second WILL or DO is sent back.
  mine_[kComPort] = mine_[kBinary] = Side::Asked;
  theirs_[kBinary] = Side::Asked;
  return out;
}

std::string TelnetComPort::settingsRequest(const CommSettings &s) const {
  const uint32_t baud = static_cast<uint32_t>(s.baud);
  // Big-endian, most significant byte first: 9600 is 0x00002580, sent as 00 00 25 80.
  const uint8_t rate[4] = {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
                           static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)};
  std::string out = comPortCommand(kSetBaud, rate, sizeof rate);
  out += comPortByte(kSetDataSize, static_cast<uint8_t>(s.bits & 0xFF));
  out += comPortByte(kSetParity, parityCode(s));
  out += comPortByte(kSetStopSize, stopCode(s));
  // A handshake of 1 is XON/XOFF, 2 is hardware, any other value is none. Hardware handshake also
  // gets a second SET-CONTROL that raises DTR.
  out += comPortByte(kSetControl, s.handshake == 1 ? kFlowXonXoff : s.handshake == 2 ? kFlowHardware : kFlowNone);
  if (s.handshake == 2) out += comPortByte(kSetControl, kDtrOn);
  // Asks the gateway to report only the line-error bits of its line state.
  out += comPortByte(kSetLineStateMask, kLineErrorMask);
  return out;
}

std::string TelnetComPort::control(uint8_t value) { return comPortByte(kSetControl, value); }
std::string TelnetComPort::purge(uint8_t which) { return comPortByte(kPurgeData, which); }

void TelnetComPort::encodeData(const uint8_t *bytes, size_t count, std::string &wire) const {
  // Our own binary side decides the CR padding, because these bytes flow from this side to the
  // gateway.
  const bool binary = mine_[kBinary] == Side::On;
  for (size_t i = 0; i < count; ++i) {
    wire += static_cast<char>(bytes[i]);
    if (bytes[i] == kIac) wire += static_cast<char>(kIac);
    else if (bytes[i] == '\r' && !binary) wire += '\0';
  }
}

bool TelnetComPort::wanted(uint8_t option) {
  return option == kBinary || option == kSuppressGoAhead || option == kComPort;
}

void TelnetComPort::negotiate(uint8_t verb, uint8_t option, std::string &reply) {
  // Never answer a message that confirms the state already agreed: that is how two
  // sides end up in a loop.
  switch (verb) {
  case kWill: // the gateway offers to perform the option
    // COM-PORT is performed by this side, so a gateway offering to perform it is refused. DO is
    // sent only from Off; from Asked, the WILL is simply the answer.
    if (option != kComPort && wanted(option)) {
      if (theirs_[option] == Side::Off) appendVerb(reply, kDo, option);
      theirs_[option] = Side::On;
    } else {
      // Unwanted options are refused every time they are offered, without recording any state.
      appendVerb(reply, kDont, option);
    }
    break;
  case kWont:
    if (theirs_[option] == Side::On) appendVerb(reply, kDont, option);
    theirs_[option] = Side::Off;
    break;
  case kDo: // the gateway asks this side to perform the option
    if (wanted(option)) {
      if (mine_[option] == Side::Off) appendVerb(reply, kWill, option);
      mine_[option] = Side::On;
      // DO COM-PORT is the gateway accepting the offer from opening.
      if (option == kComPort) comPort_ = Offer::Accepted;
    } else {
      appendVerb(reply, kWont, option);
    }
    break;
  case kDont:
    if (mine_[option] == Side::On) appendVerb(reply, kWont, option);
    mine_[option] = Side::Off;
    // DONT COM-PORT is a refusal, even after an earlier acceptance.
    if (option == kComPort) comPort_ = Offer::Refused;
    break;
  default:
    break;
  }
}

void TelnetComPort::subnegotiation() {
  // sb_ holds the option, the command and at least one parameter. A subnegotiation cut off at
  // kSbMax is dropped whole.
  if (sbTooLong_ || sb_.size() < 3 || static_cast<uint8_t>(sb_[0]) != kComPort) return;
  const uint8_t command = static_cast<uint8_t>(sb_[1]);
  const auto *p = reinterpret_cast<const uint8_t *>(sb_.data()) + 2;
  const size_t n = sb_.size() - 2;
  // The gateway's codes are the client's plus 100, so 101 answers SET-BAUD and 106 is a line-state
  // notice.
  if (command < kServerOffset) return; // only the gateway's answers and notices mean anything here
  switch (command - kServerOffset) {
  case kSetBaud:
    if (n < 4) return;
    baud_ = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    // One bit per answered setting (baud 0x1, data size 0x2, parity 0x4, stop size 0x8). All four
    // together equal kAllSettings.
    answered_ |= 0x1;
    break;
  case kSetDataSize: dataSize_ = p[0]; answered_ |= 0x2; break;
  case kSetParity: parity_ = p[0]; answered_ |= 0x4; break;
  case kSetStopSize: stopSize_ = p[0]; answered_ |= 0x8; break;
  // Notices are ORed together until takeLineErrors clears them, so two notices between queries are
  // both kept.
  case kNotifyLineState: lineErrors_ |= p[0] & kLineErrorMask; break; // the same bits as CE_
  case kNotifyModemState: modem_ = p[0]; break;
  default: break;
  }
}

bool TelnetComPort::settingsMatch(const CommSettings &s) const {
  return baud_ == static_cast<uint32_t>(s.baud) && dataSize_ == static_cast<uint8_t>(s.bits & 0xFF) &&
         parity_ == parityCode(s) && stopSize_ == stopCode(s);
}

uint32_t TelnetComPort::takeLineErrors() {
  const uint32_t e = lineErrors_;
  lineErrors_ = 0;
  return e;
}

void TelnetComPort::dataByte(uint8_t byte, std::string &data) {
  // Without binary from the gateway, CR travels as CR NUL (or CR LF): the NUL is padding.
  const bool binary = theirs_[kBinary] == Side::On;
  // A NUL is dropped only directly after a CR and only while the gateway is not in binary. A NUL
  // anywhere else is data.
  if (!binary && crSeen_ && byte == '\0') {
    crSeen_ = false;
    return;
  }
  // Every byte, including an IAC IAC data byte, resets crSeen_, so only a NUL immediately after CR
  // counts as padding.
  crSeen_ = byte == '\r';
  data += static_cast<char>(byte);
}

void TelnetComPort::decode(const uint8_t *bytes, size_t count, std::string &data, std::string &reply) {
  for (size_t i = 0; i < count; ++i) {
    const uint8_t b = bytes[i];
    switch (stage_) {
    case Stage::Data:
      if (b == kIac) stage_ = Stage::Iac;
      else dataByte(b, data);
      break;
    case Stage::Iac:
      // A doubled IAC is a single data byte of value 255.
      if (b == kIac) {
        dataByte(b, data);
        stage_ = Stage::Data;
      } else if (b >= kWill && b <= kDont) {
        verb_ = b;
        stage_ = Stage::Verb;
      } else if (b == kSb) {
        sb_.clear();
        sbTooLong_ = false;
        stage_ = Stage::Sb;
      } else {
        stage_ = Stage::Data; // NOP, GA, DM and the other one-byte commands carry nothing
      }
      break;
    case Stage::Verb:
      negotiate(verb_, b, reply);
      stage_ = Stage::Data;
      break;
    case Stage::Sb:
      if (b == kIac) {
        stage_ = Stage::SbIac;
      } else if (sb_.size() < kSbMax) {
        sb_ += static_cast<char>(b);
      } else {
        sbTooLong_ = true;
      }
      break;
    case Stage::SbIac:
      if (b == kIac) {
        if (sb_.size() < kSbMax) sb_ += static_cast<char>(b);
        else sbTooLong_ = true;
        stage_ = Stage::Sb;
      } else if (b == kSe) {
        subnegotiation();
        stage_ = Stage::Data;
      } else {
        // A command inside a subnegotiation ends it unfinished; take the command as it is.
        stage_ = Stage::Iac;
        // Stepping back makes the loop handle this same byte again in Iac stage. At i == 0 the
        // size_t wraps, and the loop's increment brings it back to 0.
        --i;
      }
      break;
    }
  }
}

} // namespace qvl::comm
