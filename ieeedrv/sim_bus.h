// A simulated IEEE-488 bus with simulated instruments. The controller side (the
// simulated chip, or the simulated vendor board) drives it; time passes only when the
// controller polls, so every test is deterministic.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvl::gpib {

struct BusByte {
  uint8_t value;
  bool eoi;
};

// A device on the bus. The bus keeps its addressing (listen and talk) from the command
// bytes; the device only deals with data.
class SimInstrument {
public:
  explicit SimInstrument(uint8_t address) : address_(address) {}
  virtual ~SimInstrument() = default;
  uint8_t address() const { return address_; }
  bool listening() const { return listening_; }
  bool talking() const { return talking_; }

  // Whether the device takes a data byte now; false holds the handshake (NRFD) and the
  // controller offers the byte again at its next poll.
  virtual bool readyForData() { return true; }
  // A data byte taken while listening.
  virtual void takeData(uint8_t value, bool eoi) = 0;
  // The next byte to send while talking, removed from the device; nullopt: nothing ready.
  virtual std::optional<BusByte> sendData() { return std::nullopt; }
  // Device clear (DCL, or SDC while listening).
  virtual void clear() {}
  // Parallel poll: the line (0 to 7) it answers on, and whether its status is true.
  virtual std::optional<uint8_t> parallelPollLine() const { return std::nullopt; }
  virtual bool individualStatus() const { return false; }
  virtual bool requestsService() const { return false; }

private:
  friend class SimBus;
  uint8_t address_;
  bool listening_ = false;
  bool talking_ = false;
};

class SimBus {
public:
  enum class Offer { kAccepted, kNoListener, kHeldOff };

  void attach(std::unique_ptr<SimInstrument> instrument);
  // The device at a primary address; nullptr when the address is silent.
  SimInstrument *instrument(uint8_t address) const;

  // A command byte with ATN asserted: every device takes it (UNL, UNT, listen and talk
  // addresses, DCL, SDC); no device on the bus means nobody completes the handshake.
  Offer command(uint8_t value);
  // A data byte to the devices that listen.
  Offer data(uint8_t value, bool eoi);
  // The next byte of the device that talks.
  std::optional<BusByte> talkerByte();

  // Interface clear: every device unaddressed.
  void interfaceClear();
  void setRemoteEnable(bool on) { remoteEnable_ = on; }
  bool remoteEnable() const { return remoteEnable_; }
  bool serviceRequest() const;
  // The data lines during a parallel poll.
  uint8_t parallelPoll() const;

private:
  std::vector<std::unique_ptr<SimInstrument>> instruments_;
  bool remoteEnable_ = false;
};

// Answers queries: a message (ended by line feed or EOI) whose last visible character is
// '?' queues an answer, sent while the device talks, EOI with its last byte.
//   "*IDN?"      -> the identity and a line feed
//   "BLOCK? n"   -> n bytes (0 to 65535) of 'A' to 'Z' repeated, no line feed
//   other query  -> "+1.2345E+00" and a line feed
class SimTalker final : public SimInstrument {
public:
  SimTalker(uint8_t address, std::string identity) : SimInstrument(address), identity_(std::move(identity)) {}
  void takeData(uint8_t value, bool eoi) override;
  std::optional<BusByte> sendData() override;
  void clear() override;
  std::optional<uint8_t> parallelPollLine() const override { return 0; }
  bool individualStatus() const override { return sent_ < answer_.size(); }
  bool requestsService() const override { return serviceRequests_ && individualStatus(); }

  void setEoiOnLast(bool on) { eoiOnLast_ = on; }
  void setServiceRequests(bool on) { serviceRequests_ = on; }
  // Messages received so far, without their ending line feed.
  const std::vector<std::string> &messages() const { return messages_; }

private:
  void answer(const std::string &message);
  std::string identity_;
  std::string pending_;
  std::string answer_;
  size_t sent_ = 0;
  bool eoiOnLast_ = true;
  bool serviceRequests_ = false;
  std::vector<std::string> messages_;
};

// Takes every byte it is sent; holdPolls is how many offers of each byte it holds off
// first (kNever: it never takes one, like a hung instrument).
class SimListener final : public SimInstrument {
public:
  static constexpr uint32_t kNever = UINT32_MAX;
  explicit SimListener(uint8_t address, uint32_t holdPolls = 0)
      : SimInstrument(address), holdPolls_(holdPolls) {}
  bool readyForData() override;
  void takeData(uint8_t value, bool eoi) override;
  void clear() override { received_.clear(); }
  std::optional<uint8_t> parallelPollLine() const override { return 1; }
  bool individualStatus() const override { return true; }

  const std::vector<BusByte> &received() const { return received_; }

private:
  static constexpr size_t kKeep = 1 << 16;
  uint32_t holdPolls_;
  uint32_t held_ = 0;
  std::vector<BusByte> received_;
};

// The bench's instruments, the same in the driver daemon and the simulated vendor
// library: a talker at 5, a listener at 9, nothing at 11, a hung listener at 12.
constexpr uint8_t kSimTalkerAddress = 5;
constexpr uint8_t kSimListenerAddress = 9;
constexpr uint8_t kSimSilentAddress = 11;
constexpr uint8_t kSimHungAddress = 12;
constexpr const char *kSimTalkerIdentity = "QVL,SIMTALKER,0,1.0";
void populateStandardBus(SimBus &bus);

} // namespace qvl::gpib
