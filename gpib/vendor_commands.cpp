// The command bytes of GPIBWriteCom on the vendor's board: command bytes through ibcmd,
// special bytes mapped onto the board library's calls and the status bytes, which the
// mapping keeps as the driver keeps its settings.
#include "gpib/ieeelink.h"
#include "gpibcommon/command_bytes.h"
#include "gpibcommon/protocol.h"

namespace qvl::gpib {

class VendorCommands final : public CommandBus {
public:
  explicit VendorCommands(Ieeelink &link) : link_(link), v_(*link.vendor_), board_(link.board_) {}

  // A command byte the board does not take ends the call; the status stays done.
  StepResult command(uint8_t byte, bool) override {
    v_.ibcmd(board_, &byte, 1);
    return v_.ibcnt() == 1 ? kGoOn : StepResult(kStatusDone);
  }
  void interfaceClear() override { v_.ibsic(board_); }
  void remoteEnable(bool on) override { v_.ibsre(board_, on ? 1 : 0); }
  void parallelPoll() override {
    char response = 0;
    v_.ibrpp(board_, &response);
    status(statusbyte::kParallelPoll) = static_cast<uint8_t>(response);
  }
  // The board is configured only when the character changes.
  void eosCharacter(uint8_t character) override {
    uint8_t &eos = status(statusbyte::kEosCharacter);
    if (character != eos) {
      eos = character;
      v_.ibconfig(board_, vendor::kOptEosChar, eos);
    }
  }
  void eos(bool on) override {
    if (mode(statusbyte::kEosOn) != on) {
      v_.ibconfig(board_, vendor::kOptEosRead, on ? 1 : 0);
      setMode(statusbyte::kEosOn, on);
    }
  }
  void timeoutFactor(uint8_t factor) override {
    status(statusbyte::kTimeoutFactor) = factor;
    link_.timeoutCode_ = timeoutCodeForFactor(factor);
    if (longMode())
      link_.setTimeout(link_.timeoutCode_);
  }
  void timeoutOn() override {
    link_.setTimeout(Ieeelink::kTimeoutCodeAtLoad);
    setMode(statusbyte::kTimeoutOn, true);
    setLongMode(false);
  }
  void timeoutOff() override {
    link_.setTimeout(vendor::kTimeoutNone);
    setMode(statusbyte::kTimeoutOn, false);
    setLongMode(false);
  }
  void longTimeout() override {
    if (!mode(statusbyte::kTimeoutOn))
      link_.setTimeout(link_.timeoutCode_);
    setMode(statusbyte::kTimeoutOn, true);
    setLongMode(true);
  }
  // On: the board is configured only when it was off; off: always.
  void eoiOnLast(bool on) override {
    if (on && mode(statusbyte::kEoiOnLast))
      return;
    v_.ibconfig(board_, vendor::kOptEndOnLast, on ? 1 : 0);
    setMode(statusbyte::kEoiOnLast, on);
  }
  StepResult waitServiceRequest() override {
    v_.ibwait(board_, vendor::kSrqi);
    return kGoOn;
  }
  void standby() override { v_.ibgts(board_, 0); }
  StepResult reserved(uint8_t) override { return kGoOn; }
  void pause() override {
    link_.setTimeout(pauseTimeoutCode(status(statusbyte::kTimeoutFactor), link_.timeoutCode_));
    v_.ibwait(board_, vendor::kTimo | vendor::kDtas);
    link_.setTimeout(mode(statusbyte::kTimeoutOn) ? link_.timeoutCode_ : vendor::kTimeoutNone);
  }
  bool countsByteWithoutParameter() const override { return false; }

private:
  uint8_t &status(size_t index) { return link_.status_[index]; }
  bool mode(uint8_t bit) { return status(statusbyte::kLinesAndModes) & bit; }
  void setMode(uint8_t bit, bool on) {
    uint8_t &modes = status(statusbyte::kLinesAndModes);
    modes = static_cast<uint8_t>(on ? modes | bit : modes & ~bit);
  }
  bool longMode() { return status(statusbyte::kModes) & statusbyte::kLongMode; }
  void setLongMode(bool on) {
    uint8_t &modes = status(statusbyte::kModes);
    modes = static_cast<uint8_t>(on ? modes | statusbyte::kLongMode : modes & ~statusbyte::kLongMode);
  }

  Ieeelink &link_;
  VendorLibrary &v_;
  int board_;
};

int16_t Ieeelink::fallbackWriteCom(const uint8_t *bytes, int16_t count) {
  if (!vendor_)
    return -1;
  status_[statusbyte::kLastStatus] = kStatusDone;
  role_ = kRoleNone;
  VendorCommands commands(*this);
  CommandOutcome o = runCommandBytes({bytes, static_cast<size_t>(count)}, commands);
  status_[statusbyte::kLastStatus] = static_cast<uint8_t>(o.status);
  return static_cast<int16_t>(o.count);
}

} // namespace qvl::gpib
