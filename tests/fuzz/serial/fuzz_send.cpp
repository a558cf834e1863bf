// Any text sent in the send language to an instrument on a pseudo-terminal, with
// channel values from the input's first line (separated by '|'): the send ends with
// one of its codes and never writes beyond its bounds.
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "device/serial/engine.h"
#include "device/serial/clock_waits.h"

namespace {


struct Line {
  Line() {
    openpty(&master, &slave, nullptr, nullptr, nullptr);
    fcntl(master, F_SETFL, O_NONBLOCK);
    char tmpl[] = "/tmp/qvlfuzz-XXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::create_symlink(ttyname(slave), dir + "/COM1");
    setenv("QVL_PORTS", dir.c_str(), 1);
    qvl::dev::serial::InstrumentModule m;
    m.settings = CommSettings{1, 9600, 8, 0, 1, 0};
    m.messages.resize(1);
    m.channels.resize(6);
    for (auto &c : m.channels)
      c.mode = qvl::dev::serial::Mode::AnalogueOut;
    engine = new qvl::dev::serial::Engine({m}, clock, std::make_unique<qvl::dev::serial::ClockWaits>(clock));
    engine->openModule(0);
  }
  void drain() {
    char buffer[4096];
    while (read(master, buffer, sizeof buffer) > 0) {
    }
  }
  int master = -1, slave = -1;
  std::string dir;
  qvl::FakeClock clock{100000};
  qvl::dev::serial::Engine *engine = nullptr; // lives for the process, as the port does
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Line line;
  std::string_view input(reinterpret_cast<const char *>(data), size);
  size_t eol = input.find('\n');
  std::string_view values = input.substr(0, eol == std::string_view::npos ? 0 : eol);
  std::string text(eol == std::string_view::npos ? input : input.substr(eol + 1));
  auto &module = line.engine->module(0);
  for (auto &c : module.channels) {
    size_t bar = values.find('|');
    c.value = std::string(values.substr(0, std::min<size_t>(bar, 12)));
    values.remove_prefix(bar == std::string_view::npos ? values.size() : bar + 1);
  }
  for (bool stepwise : {false, true}) {
    line.clock.advance(1);
    int16_t rc = line.engine->send(0, text, stepwise, true);
    for (int resume = 0; rc == 1105 && resume < 4; ++resume) {
      line.clock.advance(1);
      rc = line.engine->send(0, text, stepwise, false);
    }
    if (rc != 0 && rc != 1102 && rc != 1105)
      __builtin_trap();
    if (module.sendPosition > text.size())
      __builtin_trap();
    line.drain();
  }
  return 0;
}
