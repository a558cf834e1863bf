/*
 * Tries a module on its real serial port. runTry refuses a port that another process holds an
 * flock on, and stores any given channel values as pending writes. It opens the module through
 * serial::Engine, which runs Message0, then exchanges one message the requested number of times.
 * The Show tap prints each write, read and pause with the milliseconds since it was made, and
 * keeps the bytes received. After each exchange those bytes are run through viewParse, so the
 * parser's steps stand beside the channel values the engine stored.
 */
#include "tools/qvldebug/try_run.h"

#include <algorithm>
#include <memory>

#include "comm/port_path.h"
#include "device/serial/engine.h"
#include "platform/clock.h"
#include "tools/qvldebug/parse_view.h"
#include "tools/qvldebug/port_holder.h"
#include "tools/qvldebug/text_file.h"

namespace qvl::tools {

namespace {

// Prints the traffic with its time since the start and keeps what came back.
class Show : public serial::Tap {
public:
  // start_ is taken when the tap is made, so every time printed counts from just before the port
  // is opened.
  Show(std::FILE *out, Clock &clock) : out_(out), clock_(clock), start_(clock.nowMs()) {}
  void wrote(int, const uint8_t *bytes, uint32_t count, uint32_t written) override {
    line(">>", bytes, count);
    // A written count below count shows a short write; the engine's result for it is reported
    // separately.
    if (written != count)
      std::fprintf(out_, "           (the port took %u of %u bytes)\n", written, count);
  }
  void received(int, const uint8_t *bytes, uint32_t count) override {
    line("<<", bytes, count);
    reply.insert(reply.end(), bytes, bytes + count);
  }
  void crc(int, uint16_t value, uint32_t) override { crcs.push_back(value); }
  void paused(int) override { std::fprintf(out_, "%8u ms  \\W pause\n", clock_.since(start_)); }

  std::vector<uint8_t> reply;
  std::vector<uint16_t> crcs;

private:
  void line(const char *dir, const uint8_t *bytes, uint32_t count) {
    std::fprintf(out_, "%8u ms  %s %3u  %s  \"%s\"\n", clock_.since(start_), dir, count, hexBytes(bytes, count).c_str(),
                 escaped(bytes, count).c_str());
  }
  std::FILE *out_;
  Clock &clock_;
  uint32_t start_;
};

const char *resultText(int16_t rc) {
  switch (rc) {
  case serial::result::kDone: return "done";
  case serial::result::kShortWrite: return "a write did not take every byte (1102)";
  case serial::result::kNotNow: return "not now: the idle time would exceed the timeout (1105; READ 114)";
  case serial::result::kReplyFailed:
    return "the reply failed: no complete reply within timeout, garbage, or line error (1106; READ 105)";
  default: return "failed";
  }
}

} // namespace

int runTry(const DefinitionCheck &check, const TryOptions &options, std::FILE *out) {
  serial::InstrumentModule module = check.module;
  // Named in the engine's messages: "Cannot start meter of meter.qvd: ...".
  std::string base = check.path.substr(check.path.rfind('/') + 1);
  module.name = base.substr(0, base.rfind('.'));
  module.path = check.path;
  const CommSettings &s = module.settings;
  // Only PORT=0 is caught here; every other port number is handed to portPath.
  if (s.port == 0) {
    std::fprintf(out, "PORT=0: the module has no port to try\n");
    return 1;
  }
  std::string path = comm::portPath(s.port);
  // The port is refused while any process holds an flock on its path, and its name and pid are
  // printed.
  if (auto holder = portHolder(path)) {
    std::fprintf(out,
                 "COM%d (%s) is held by %s (pid %d)%s; stop it before trying the instrument here "
                 "(the router ends its devices on SIGTERM)\n",
                 s.port, path.c_str(), holder->program.empty() ? "another process" : holder->program.c_str(),
                 static_cast<int>(holder->pid), holder->program == "serqvl" ? ", a running QVL device" : "");
    return 1;
  }
  int k = options.message;
  // With no message chosen, Message1 is used, or Message0 when the module has only one message.
  if (k < 0)
    k = module.messages.size() > 1 ? 1 : 0;
  for (const auto &[c, value] : options.values)
    if (serial::InstrumentChannel *channel = module.channel(c)) {
      channel->value = value.substr(0, serial::kValueMax);
      // Each given value is cut to kValueMax characters and marked with kWritePending, which
      // send_view does not set.
      channel->flags |= serial::InstrumentChannel::kWritePending;
    }

  SystemClock &clock = SystemClock::instance();
  serial::Engine engine({module}, clock);
  Show show(out, clock);
  engine.tapWith(&show);
  engine.showMessagesTo([&](std::string_view, std::string_view text) {
    std::fprintf(out, "%.*s\n", static_cast<int>(text.size()), text.data());
  });
  std::fprintf(out, "COM%d (%s): %d baud, %d data bits, parity %d, stopbits %d, handshake %d; timeout %u ms\n", s.port,
               path.c_str(), s.baud, s.bits, s.parity, s.stopbits, s.handshake, module.timeout);
  std::fprintf(out, "start-up: Message0\n");
  // If the start-up message does not finish, the run returns 1 before any exchange.
  if (engine.openModule(0) != serial::result::kDone)
    return 1;
  // Bytes received during start-up are dropped, so the first parse view shows only this message's
  // reply.
  show.reply.clear();
  int failures = 0;
  const serial::InstrumentModule &live = engine.module(0);
  const serial::InstrumentMessage *message =
      live.messages.size() > static_cast<size_t>(k) ? &live.messages[static_cast<size_t>(k)] : nullptr;
  for (int r = 0; r < options.repeat; ++r) {
    std::fprintf(out, "Message%d, exchange %d of %d\n", k, r + 1, options.repeat);
    int16_t rc = engine.exchange(0, k, false);
    std::fprintf(out, "result: %s\n", resultText(rc));
    if (rc != serial::result::kDone)
      ++failures;
    // Only channels that belong to message k are printed, with the values the engine stored after
    // this exchange.
    for (size_t c = 0; c < live.channels.size(); ++c) {
      const serial::InstrumentChannel &ch = live.channels[c];
      if (ch.message != k)
        continue;
      std::fprintf(out, "  chan%zu %s = \"%s\"\n", c, ch.name.c_str(), ch.value.c_str());
    }
    if (message && message->parse)
      std::fputs(describeParse(viewParse(*message->parse, show.reply), *message->parse, show.reply, live).c_str(), out);
    show.reply.clear();
  }
  engine.closePorts();
  // Any failed exchange makes the exit code 1, even if later ones succeed.
  return failures ? 1 : 0;
}

} // namespace qvl::tools
