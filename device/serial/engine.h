// The polling engine: exchanges of prompt, reply and ack between the device's serial
// modules and their instruments, on COM ports that several modules may share.
//
// Everything runs on the device's one thread. Synchronous exchanges (on-demand reads
// and writes, module start) run to their end inside the call; background modules are
// advanced one exchange state per backgroundStep. Waits sleep in the kernel, on the
// port with the remaining time, through Waits (tests hand in waits that move a fake
// clock instead).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <string>
#include <vector>

#include "device/serial/instrument.h"
#include "platform/clock.h"

namespace qvl::dev::serial {

// How the engine passes time it must wait. The default sleeps in poll.
class Waits {
public:
  virtual ~Waits() = default;
  // Sleeps until bytes or a condition wait on the port, or ms pass. true: something waits.
  virtual bool readable(int32_t handle, uint32_t ms);
  // Sleeps ms.
  virtual void sleep(uint32_t ms);
};

// Watches the engine's traffic for a tool that shows it (qvldebug); the device runs
// without one. Each call comes right after the event it names.
class Tap {
public:
  virtual ~Tap() = default;
  // A send handed bytes to the module's port, which took `written` of them.
  virtual void wrote(int m, const uint8_t *bytes, uint32_t count, uint32_t written) = 0;
  // Bytes moved from the port into its receive window.
  virtual void received(int m, const uint8_t *bytes, uint32_t count) = 0;
  // \Z: the CRC's two bytes follow the `gathered` bytes not yet written.
  virtual void crc(int m, uint16_t value, uint32_t gathered) = 0;
  // \W: what was gathered went out; the rest follows once the idle time has passed.
  virtual void paused(int m) = 0;
};

constexpr int kPortEntries = 24;          // COM0 (no port) to COM23
constexpr size_t kReceiveBuffer = 3000;
constexpr uint32_t kReceiveWindow = 2996; // bytes the receive buffer keeps

struct PortEntry {
  static constexpr uint16_t kBusy = 0x1, kCycle = 0x2;
  int32_t handle = 0; // 0: not open
  uint16_t flags = 0;
  std::vector<uint8_t> buffer; // allocated when the port is first opened
  uint32_t count = 0;
};

class Engine {
public:
  Engine(std::vector<InstrumentModule> modules, Clock &clock, std::unique_ptr<Waits> waits = nullptr);
  ~Engine();
  Engine(const Engine &) = delete;
  Engine &operator=(const Engine &) = delete;

  // Where the engine shows why a module could not start (caption, text); nothing is
  // shown without one.
  void showMessagesTo(std::function<void(std::string_view, std::string_view)> show) { show_ = std::move(show); }
  // Reports traffic to the tap (none: nothing is reported). The tap outlives its use.
  void tapWith(Tap *tap) { tap_ = tap; }
  Tap *tap() const { return tap_; }
  // Sends write to no port and every byte counts as taken: a tool shows what a send
  // would put on the line without one.
  void writeNowhere(bool on) { writeNowhere_ = on; }
  // Opens the module's port (the first module on a port opens it with its settings) and
  // runs its message 0. 0, or 1100 (port not opened, or message 0 failed: port closed);
  // a failure shows its reason: the definition file, and the key and value behind it.
  // A failure that leaves the port closed is tried again by the module's later
  // exchanges, after a pause of 1 s that doubles up to 30 s while it keeps failing.
  int16_t openModule(int m);
  // Closes every open port (the device is closing; nothing is sent any more, and no
  // start that failed is tried again).
  void closePorts();
  // The channel's value: the stored one while current; a background module answers " "
  // with 1105 otherwise; an on-demand module runs the channel's message first.
  int16_t getValue(int m, int c, std::string &text);
  // Stores a value to send: local values (mode 5) only store; otherwise the value waits
  // until a prompt or ack inserts it (a second write meanwhile: 1105). An on-demand
  // module sends at once when every output of the message has a value waiting, and
  // then none of them waits. A channel whose message the module lacks fails (1106).
  int16_t putValue(int m, int c, const std::string &text);
  // Advances one background exchange by one state.
  void backgroundStep();
  // One exchange of message k: 0, 1102, 1105 (not now / still running) or 1106.
  int16_t exchange(int m, int k, bool stepwise);
  // The send routine of prompts and acks: 0, 1102 or 1105 (paused; call again with
  // restart clear).
  int16_t send(int m, const std::optional<std::string> &text, bool stepwise, bool restart);

  size_t moduleCount() const { return modules_.size(); }
  InstrumentModule &module(int m) { return modules_[static_cast<size_t>(m)]; }
  // The module's port entry (a shared, never-open entry for ports outside 0 to 23).
  PortEntry &portOf(int m);
  uint16_t cursor() const { return cursor_; }
  // Moves what waits on the module's port into the port's receive window (the oldest
  // bytes give way beyond 2996). 0, 1105 nothing waits, 1106 line error or read failure.
  int32_t fillReceiveWindow(int m) { return readPort(m); }
  // The channel's value is current (outputs and local values always are).
  bool fresh(int m, int c);
  // Writes bytes to the module's port; false when it took fewer (a port that is not
  // open takes none).
  bool writeBytes(int m, const uint8_t *bytes, uint32_t count);

private:
  // Opens the port when it is not open and runs message 0: 0 or 1100, with the errno of
  // a failed open in openError (0 when the open was not the failure).
  int16_t startModule(int m, int &openError);
  // Whether the module has started, starting it again first when its start is due to
  // be tried again.
  bool started(int m);
  int16_t idleRule(InstrumentModule &module, bool stepwise);
  bool idlePassed(InstrumentModule &module);
  bool timedOut(InstrumentModule &module);
  bool claim(int m, int k);
  void release(int m, int k, bool claimed);
  void advance(int m);
  int32_t readPort(int m);
  int32_t parseStep(int m, int k, bool first);
  int32_t waitReply(int m, int k, bool stepwise);
  void storeValue(int m, int16_t c, const char *text);
  bool outputsWaiting(int m, int k);

  std::vector<InstrumentModule> modules_;
  std::array<PortEntry, kPortEntries> ports_;
  PortEntry outside_; // ports above 23 or below 0: never open
  uint16_t cursor_ = 0;
  Clock &clock_;
  std::unique_ptr<Waits> waits_;
  std::function<void(std::string_view, std::string_view)> show_;
  Tap *tap_ = nullptr;
  bool writeNowhere_ = false;
};

} // namespace qvl::dev::serial
