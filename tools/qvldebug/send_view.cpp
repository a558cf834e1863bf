/*
 * Shows what a prompt or ack puts on the line. A copy of the module is run through serial::Engine
 * with its writes going nowhere and its waits taken on a FakeClock. A Tap records each write, each
 * CRC position and each \W pause into a SendView. describeSend then walks the bytes once, putting
 * pause markers before the offsets that have them and bracketing each CRC pair.
 */
#include "tools/qvldebug/send_view.h"

#include <algorithm>
#include <memory>

#include "device/serial/clock_waits.h"
#include "device/serial/engine.h"
#include "platform/clock.h"
#include "tools/qvldebug/text_file.h"

namespace qvl::tools {

namespace {

class Collect : public serial::Tap {
public:
  explicit Collect(SendView &view) : view_(view) {}
  void wrote(int, const uint8_t *bytes, uint32_t count, uint32_t) override {
    view_.bytes.insert(view_.bytes.end(), bytes, bytes + count);
    view_.writes.push_back(count);
  }
  void received(int, const uint8_t *, uint32_t) override {}
  // The offset recorded is the bytes written so far plus the gathered count the engine reports
  // with the CRC.
  void crc(int, uint16_t, uint32_t gathered) override { view_.crcAt.push_back(view_.bytes.size() + gathered); }
  void paused(int) override { view_.pauseAt.push_back(view_.bytes.size()); }

private:
  SendView &view_;
};

} // namespace

SendView viewSend(const serial::InstrumentModule &module, const std::string &text,
                  const std::vector<std::pair<int, std::string>> &values) {
  SendView view;
  // Values go into a copy, so the caller's module is untouched. Each value is cut to kValueMax
  // characters, and an index with no channel is skipped.
  serial::InstrumentModule copy = module;
  for (const auto &[c, value] : values)
    if (serial::InstrumentChannel *channel = copy.channel(c))
      channel->value = value.substr(0, serial::kValueMax);
  // The waits of \W pauses run on this FakeClock rather than on the system clock.
  FakeClock clock(100000);
  serial::Engine engine({copy}, clock, std::make_unique<serial::ClockWaits>(clock));
  Collect collect(view);
  engine.writeNowhere(true);
  engine.tapWith(&collect);
  // The engine holds only the copy, so it is module 0.
  view.result = engine.send(0, text, false, true);
  return view;
}

std::string describeSend(const SendView &view, const serial::InstrumentModule &module) {
  std::string hex, text;
  size_t i = 0;
  auto at = [](const std::vector<size_t> &v, size_t x) { return std::find(v.begin(), v.end(), x) != v.end(); };
  // i runs up to bytes.size() inclusive, so a pause after the last byte is still shown before the
  // loop breaks.
  while (i <= view.bytes.size()) {
    if (at(view.pauseAt, i)) {
      hex += " | \\W pause " + std::to_string(module.idletime) + " ms |";
      text += "|";
    }
    if (i == view.bytes.size())
      break;
    // A CRC is shown as a pair only when both of its bytes are present; a CRC offset on the last
    // byte falls through and is shown as a single byte.
    if (at(view.crcAt, i) && i + 1 < view.bytes.size()) {
      hex += " [CRC " + hexBytes(&view.bytes[i], 2) + "]";
      text += escaped(&view.bytes[i], 2);
      i += 2;
      continue;
    }
    hex += " " + hexBytes(&view.bytes[i], 1);
    text += escaped(&view.bytes[i], 1);
    ++i;
  }
  std::string out = "hex: " + (hex.empty() ? std::string(" (nothing)") : hex) + "\n";
  out += "text: \"" + text + "\"\n";
  out += std::to_string(view.bytes.size()) + " bytes in " + std::to_string(view.writes.size()) + " write(s)";
  if (!view.crcAt.empty())
    out += "; CRC-16/MODBUS low byte first";
  out += "\n";
  if (view.result == serial::result::kNotNow)
    out += "the send stops at \\W: idletime " + std::to_string(module.idletime) + " ms exceeds timeout " +
           std::to_string(module.timeout) + " ms, so an on-demand READ answers 114 here\n";
  return out;
}

} // namespace qvl::tools
