// The Telnet stream of a serial gateway with the COM-PORT option (option 44): data bytes
// with IAC escaped, option negotiation, and the subnegotiations that set the line and
// report modem lines and line errors. Pure byte work, no I/O: the caller moves bytes
// between this object and the socket.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "qvl/qvlcomm.h"

namespace qvl::comm {

namespace telnet {
inline constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250, kSe = 240;
inline constexpr uint8_t kBinary = 0, kSuppressGoAhead = 3, kComPort = 44;
// COM-PORT commands from the client; the gateway answers with the same code plus 100.
inline constexpr uint8_t kSetBaud = 1, kSetDataSize = 2, kSetParity = 3, kSetStopSize = 4, kSetControl = 5,
                         kNotifyLineState = 6, kNotifyModemState = 7, kSetLineStateMask = 10, kPurgeData = 12;
inline constexpr uint8_t kServerOffset = 100;
// SET-CONTROL values.
inline constexpr uint8_t kFlowNone = 1, kFlowXonXoff = 2, kFlowHardware = 3, kDtrOn = 8, kDtrOff = 9, kRtsOn = 11,
                         kRtsOff = 12;
// PURGE-DATA: the gateway's buffer of bytes received from the line.
inline constexpr uint8_t kPurgeReceived = 1;
// Line-state bits the client asks to hear about (break, framing, parity, overrun).
inline constexpr uint8_t kLineErrorMask = 0x1E;
} // namespace telnet

class TelnetComPort {
public:
  enum class Offer { Pending, Accepted, Refused };

  // What the client sends first: it offers COM-PORT and binary both ways.
  std::string opening();
  // The line settings as COM-PORT subnegotiations (baud, data size, parity, stop size,
  // flow control, line-state mask; DTR on for hardware handshake). Settings must have
  // passed the line-settings check (refusedSetting).
  std::string settingsRequest(const CommSettings &s) const;
  // One SET-CONTROL or PURGE-DATA subnegotiation.
  static std::string control(uint8_t value);
  static std::string purge(uint8_t which);

  // Data bytes as they go on the wire (IAC doubled; CR followed by NUL while binary
  // output is not agreed).
  void encodeData(const uint8_t *bytes, size_t count, std::string &wire) const;
  // Takes bytes from the wire, in pieces of any size: data bytes go to data, answers to
  // the gateway's option requests go to reply. Commands never reach data.
  void decode(const uint8_t *bytes, size_t count, std::string &data, std::string &reply);

  Offer comPort() const { return comPort_; }
  // True once the gateway has answered every setting of settingsRequest; then
  // settingsMatch says whether it took them as asked.
  bool settingsAnswered() const { return answered_ == kAllSettings; }
  bool settingsMatch(const CommSettings &s) const;
  // Line-error flags (the CE_ bits) reported since the last call, then cleared.
  uint32_t takeLineErrors();
  // The latest modem state, in the CTS/DSR/ring/carrier bits of CommState.
  uint32_t modemLines() const { return modem_ & 0xF0u; }

private:
  enum class Stage : uint8_t { Data, Iac, Verb, Sb, SbIac };
  enum class Side : uint8_t { Off, Asked, On };
  static bool wanted(uint8_t option);
  void negotiate(uint8_t verb, uint8_t option, std::string &reply);
  void subnegotiation();
  void dataByte(uint8_t byte, std::string &data);

  static constexpr size_t kSbMax = 64;
  static constexpr uint8_t kAllSettings = 0x0F;

  Stage stage_ = Stage::Data;
  uint8_t verb_ = 0;
  bool crSeen_ = false;
  std::string sb_;
  bool sbTooLong_ = false;
  std::array<Side, 256> mine_{};   // options this side performs (WILL/WONT)
  std::array<Side, 256> theirs_{}; // options the gateway performs (DO/DONT)
  Offer comPort_ = Offer::Pending;
  uint8_t answered_ = 0;
  uint32_t baud_ = 0;
  uint8_t dataSize_ = 0, parity_ = 0, stopSize_ = 0;
  uint8_t modem_ = 0;
  uint32_t lineErrors_ = 0;
};

} // namespace qvl::comm
