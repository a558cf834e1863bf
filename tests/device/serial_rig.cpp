/*
 * Provides fake serial instruments and fake time for the serial engine's tests. Each COM port is a
 * pty whose slave is symlinked into the scratch directory that QVL_PORTS names, so the engine
 * opens it by that name while the test reads and writes the master side. FakeWaits shares the
 * rig's FakeClock: a wait either moves the clock by its full length or jumps to the next scheduled
 * reply piece and delivers it. Ports and modules are added before start(), which builds the engine
 * and module table. reply() and engine() need start() to have run first.
 */
#include "tests/device/serial_rig.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "device/channels/modules.h"
#include "device/interp/interpreter.h"
#include "device/serial/qvd_loader.h"
#include "device/serial/serial_module.h"

namespace qvl::test {

// The slave descriptor is kept open alongside the master for the instrument's lifetime.
PtyInstrument::PtyInstrument(const std::string &portsDir, int port) {
  EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
  std::filesystem::create_symlink(ttyname(slave_), portsDir + "/COM" + std::to_string(port));
}

PtyInstrument::~PtyInstrument() {
  if (master_ >= 0)
    close(master_);
  if (slave_ >= 0)
    close(slave_);
}

void PtyInstrument::send(const std::string &bytes) {
  ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Drains the master until poll finds nothing more, waiting 50 ms for the first bytes and 5 ms
// between later reads. Each call therefore returns only what arrived since the last call. After
// hangUp it returns an empty string.
std::string PtyInstrument::received() {
  std::string got;
  for (;;) {
    pollfd p{master_, POLLIN, 0};
    // Bytes the device wrote are already in the pty; 50 ms only bounds the look.
    if (master_ < 0 || poll(&p, 1, got.empty() ? 50 : 5) <= 0 || !(p.revents & POLLIN))
      return got;
    char buffer[4096];
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0)
      return got;
    got.append(buffer, static_cast<size_t>(n));
  }
}

// Setting master_ to -1 makes received return nothing and stops the destructor closing the
// descriptor again.
void PtyInstrument::hangUp() {
  close(master_);
  master_ = -1;
}

// Uses real time: it checks the port's input count and waits up to 100 ms per round for more data.
// It gives up after 5 s, or at once if the wait reports an error.
bool waitForBytes(int32_t handle, uint32_t n) {
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < giveUp) {
    CommStatus status{};
    CommState(handle, &status, nullptr);
    if (status.cbInQue >= n)
      return true;
    if (CommWaitReadable(handle, 100) < 0)
      return false;
  }
  return false;
}

// Only the front piece is considered, one per call. The signed difference also treats a piece
// already overdue as due. The clock is moved to the piece's time but never backward. Example: at
// 1000000 with a piece due at 1000060, a 100 ms wait sets the clock to 1000060 and returns true. A
// 50 ms wait instead advances the clock to 1000050 and returns false.
bool FakeWaits::readable(int32_t handle, uint32_t ms) {
  uint32_t now = clock_.nowMs();
  if (!pieces.empty() && static_cast<int32_t>(pieces.front().at - now) <= static_cast<int32_t>(ms)) {
    Piece piece = pieces.front();
    pieces.pop_front();
    if (static_cast<int32_t>(piece.at - now) > 0)
      clock_.set(piece.at);
    CommStatus before{};
    CommState(handle, &before, nullptr);
    piece.to->send(piece.bytes);
    // The sent bytes must already sit in the port's input queue on return, so the engine reads
    // them as soon as it sees true.
    waitForBytes(handle, before.cbInQue + static_cast<uint32_t>(piece.bytes.size()));
    return true;
  }
  clock_.advance(ms);
  return false;
}

// QVL_PORTS is overwritten so that COM names resolve inside this rig's scratch directory.
SerialRig::SerialRig() {
  setenv("QVL_PORTS", dir.path().c_str(), 1);
  dev::startChannels(device.core());
  device.number = 3;
  device.core().prefix = "3";
}

// The module types are reset to a single empty entry before the engine is released, and QVL_PORTS
// is cleared last.
SerialRig::~SerialRig() {
  device.core().channels.types.assign(1, dev::ModuleType{});
  device.serial.reset();
  unsetenv("QVL_PORTS");
}

// Creates at most one pty per port number, so later calls return the same instrument.
PtyInstrument &SerialRig::port(int n) {
  auto &slot = ports[n];
  if (!slot)
    slot = std::make_unique<PtyInstrument>(dir.path(), n);
  return *slot;
}

// The module's slot is its index in the order added: the first goes to slot 0 and the second to
// slot 1, whose channels start at 30100.
void SerialRig::module(const std::string &name, const std::string &qvdText) {
  dev::serial::InstrumentModule m;
  EXPECT_TRUE(dev::serial::readDefinition(IniFile::parse(qvdText), m)) << qvdText;
  m.name = name;
  dev::serial::initialiseMessageFlags(m);
  device.core().moduleList[modules.size()] = name;
  modules.push_back(std::move(m));
}

// The engine owns the FakeWaits, and the rig keeps only a raw pointer for reply(). Serial types
// come before builtIns in the table. The result is startModuleTable's outcome, for example 106
// when a module cannot start.
int16_t SerialRig::start(std::vector<dev::ModuleType> builtIns) {
  auto fake = std::make_unique<FakeWaits>(clock);
  waits = fake.get();
  device.serial = std::make_shared<dev::serial::Engine>(modules, clock, std::move(fake));
  device.serial->showMessagesTo([this](std::string_view caption, std::string_view text) {
    shown.push_back(std::string(caption) + ": " + std::string(text));
  });
  startResult = dev::startModuleTable(device.core(), dev::serial::serialTypes(device), std::move(builtIns), "test");
  return startResult;
}

std::string SerialRig::operator()(const std::string &line) {
  dev::executeLine(device.core(), line);
  return device.core().reply.text();
}

// Pieces are queued in call order, and readable only looks at the front, so replies must be
// scheduled in time order.
void SerialRig::reply(int n, uint32_t after, const std::string &bytes) {
  waits->pieces.push_back({clock.nowMs() + after, &port(n), bytes});
}

} // namespace qvl::test
