// The engine's entries for the module operations: getting and putting channel values,
// and the background step that drives polled modules.
#include "device/serial/engine.h"

namespace qvl::dev::serial {

Engine::Engine(std::vector<InstrumentModule> modules, Clock &clock, std::unique_ptr<Waits> waits)
    : modules_(std::move(modules)), clock_(clock), waits_(waits ? std::move(waits) : std::make_unique<Waits>()) {
  // No exchange has ended yet: the idle time counts as passed. A time stamp of 0 would
  // say so only while the millisecond count is below 2^31 (about 24 days after boot).
  uint32_t longAgo = clock_.nowMs() - 0x10000u;
  for (InstrumentModule &module : modules_)
    module.lastExchangeEnd = longAgo;
}

// Ports stay open for the engine's life, which is the device's, unless the device
// closes them first.
Engine::~Engine() { closePorts(); }

void Engine::closePorts() {
  // Closed ports stay closed: no start is tried again after this.
  for (InstrumentModule &module : modules_)
    module.restart = {};
  for (PortEntry &port : ports_) {
    if (port.handle != 0)
      CommClose(port.handle);
    port.handle = 0;
    port.flags = 0;
    port.count = 0;
  }
}

bool Engine::fresh(int m, int c) {
  InstrumentModule &mod = module(m);
  InstrumentChannel &channel = *mod.channel(c);
  if (isOutputMode(channel.mode) || channel.mode == Mode::Local)
    return true;
  if (!(channel.flags & InstrumentChannel::kHasReply) || mod.persistence < 0)
    return false;
  return clock_.since(channel.valueTime) <= static_cast<uint32_t>(mod.persistence);
}

int16_t Engine::getValue(int m, int c, std::string &text) {
  InstrumentModule &mod = module(m);
  InstrumentChannel *channel = mod.channel(c);
  text.clear();
  if (channel == nullptr) {
    text = " ";
    return result::kReplyFailed;
  }
  if (fresh(m, c)) {
    text = channel->value;
    return result::kDone;
  }
  if (mod.background()) {
    text = " ";
    return result::kNotNow;
  }
  int16_t rc = exchange(m, channel->message, false);
  if (rc == result::kDone)
    text = channel->value;
  if (text.empty())
    text = " ";
  return rc;
}

bool Engine::outputsWaiting(int m, int k) {
  for (const InstrumentChannel &channel : module(m).channels)
    if (channel.message == k && isOutputMode(channel.mode) && !(channel.flags & InstrumentChannel::kWritePending))
      return false;
  return true;
}

int16_t Engine::putValue(int m, int c, const std::string &text) {
  InstrumentModule &mod = module(m);
  InstrumentChannel *channel = mod.channel(c);
  if (channel == nullptr)
    return result::kReplyFailed;
  if (channel->mode == Mode::Local) {
    channel->value = text.substr(0, kValueMax);
    return result::kDone;
  }
  // A channel that names a message the module does not have: no exchange can carry its
  // value, so the write fails rather than leave the value waiting for ever.
  if (mod.message(channel->message) == nullptr)
    return result::kReplyFailed;
  if (channel->flags & InstrumentChannel::kWritePending)
    return result::kNotNow;
  channel->flags |= InstrumentChannel::kWritePending;
  channel->value = text.substr(0, kValueMax);
  if (mod.background() || !outputsWaiting(m, channel->message))
    return result::kDone;
  int16_t rc = exchange(m, channel->message, false);
  // An on-demand value that could not be sent is reported as failed and must not stay
  // waiting: nothing would ever send it, and every later write would be refused.
  if (rc != result::kDone) {
    channel->flags &= static_cast<uint16_t>(~InstrumentChannel::kWritePending);
    return rc;
  }
  // The message has gone out with every output it carries, also where its prompt and
  // ack do not insert them (a trigger): none of them waits any more.
  for (InstrumentChannel &output : mod.channels)
    if (output.message == channel->message && isOutputMode(output.mode))
      output.flags &= static_cast<uint16_t>(~InstrumentChannel::kWritePending);
  return rc;
}

void Engine::backgroundStep() {
  ++cursor_;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1)
      cursor_ = 0;
    for (size_t m = cursor_; m < modules_.size(); ++m) {
      InstrumentModule &mod = modules_[m];
      // A background module needs a message 1 to poll: with fewer than two messages it
      // is passed over and never takes its port's cycle.
      if (!mod.background() || mod.messages.size() < 2)
        continue;
      int mi = static_cast<int>(m);
      for (size_t k = 1; k < mod.messages.size(); ++k)
        if (mod.messages[k].flags & InstrumentMessage::kDue) {
          cursor_ = static_cast<uint16_t>(m);
          exchange(mi, static_cast<int>(k), true);
          return;
        }
      PortEntry &port = portOf(mi);
      if (!(port.flags & PortEntry::kCycle)) {
        port.flags |= PortEntry::kCycle;
        mod.messages[1].flags |= InstrumentMessage::kDue;
        mod.state = ExchangeState::kStart;
        cursor_ = static_cast<uint16_t>(m);
        exchange(mi, 1, true);
        return;
      }
    }
  }
  cursor_ = 0;
}

} // namespace qvl::dev::serial
