// Serial instruments on pseudo-terminals for the serial module's tests: each COM port
// of a test is a pty linked into a private QVL_PORTS directory, the test plays the
// instrument on the master side, and the device runs on a fake clock whose waits move
// the clock and deliver the instrument's scheduled reply pieces.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "device/channels/channel_device.h"
#include "device/device.h"
#include "device/serial/engine.h"
#include "tests/support/process.h"

namespace qvl::test {

// A pty linked as COM<port>; the test holds the master.
class PtyInstrument {
public:
  PtyInstrument(const std::string &portsDir, int port);
  ~PtyInstrument();
  PtyInstrument(const PtyInstrument &) = delete;
  PtyInstrument &operator=(const PtyInstrument &) = delete;
  void send(const std::string &bytes);
  // Everything the device has written so far (waits briefly in poll for bytes already
  // on their way; returns what came).
  std::string received();
  void hangUp();

private:
  int master_ = -1;
  int slave_ = -1;
};

// Waits that move the fake clock. A wait for the port delivers the next scheduled piece
// when it falls within the wait (the clock jumps to its time).
class FakeWaits : public dev::serial::Waits {
public:
  struct Piece {
    uint32_t at;
    PtyInstrument *to;
    std::string bytes;
  };
  explicit FakeWaits(FakeClock &clock) : clock_(clock) {}
  bool readable(int32_t handle, uint32_t ms) override;
  void sleep(uint32_t ms) override { clock_.advance(ms), slept += ms; }
  std::deque<Piece> pieces;
  uint32_t slept = 0;

private:
  FakeClock &clock_;
};

// Waits until at least n bytes wait on a port handle (bounded guard).
bool waitForBytes(int32_t handle, uint32_t n);

// A device 3 whose serial modules come from definition texts, each in the slot of its
// index, with instruments on the COM ports the test asks for.
class SerialRig {
public:
  SerialRig();
  ~SerialRig();
  PtyInstrument &port(int n);
  // Adds a module from the text of a definition file.
  void module(const std::string &name, const std::string &qvdText);
  // Builds the engine and the module table (creates every channel, opening ports),
  // with the built-in types given after the serial ones. What the engine shows goes
  // to shown, one "caption: text" line each.
  int16_t start(std::vector<dev::ModuleType> builtIns = {});
  std::string operator()(const std::string &line);
  int16_t last() const { return device.core().outcomes.last; }
  dev::serial::Engine &engine() { return *device.serial; }
  dev::serial::InstrumentChannel &channel(int m, int c) { return engine().module(m).channels[static_cast<size_t>(c)]; }
  // One background pass 10 ms after the last, as the device's timer gives them.
  void tick() {
    clock.advance(10);
    engine().backgroundStep();
  }
  // Schedules a piece of reply at a time after now.
  void reply(int port, uint32_t after, const std::string &bytes);

  ScratchDir dir;
  FakeClock clock{1000000};
  FakeWaits *waits = nullptr;
  dev::Device device{clock};
  std::vector<dev::serial::InstrumentModule> modules;
  std::map<int, std::unique_ptr<PtyInstrument>> ports;
  int16_t startResult = 0;
  std::vector<std::string> shown;
};

} // namespace qvl::test
