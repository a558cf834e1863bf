// One exchange of a message: claim the port, send the prompt, read and parse the reply
// into channel values, send the ack, release the port (ExchangeState). A synchronous
// exchange runs every state in one call; a step-wise one keeps its state in the module
// and advances at most one state per call.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device/serial/engine.h"

namespace qvl::dev::serial {

// Lets idletime pass after the module's last exchange. Step-wise it never waits (a hold
// module passes at once); synchronously it sleeps the rest unless that exceeds the
// module's timeout. The time passed is an unsigned difference, so a module left alone
// for more than 2^31 ms (about 25 days) still finds its idle time long passed.
int16_t Engine::idleRule(InstrumentModule &module, bool stepwise) {
  uint32_t passed = clock_.since(module.lastExchangeEnd);
  if (passed >= module.idletime)
    return result::kDone;
  if (stepwise)
    return module.hold() ? result::kDone : result::kNotNow;
  if (module.idletime - passed > module.timeout)
    return result::kNotNow;
  while ((passed = clock_.since(module.lastExchangeEnd)) < module.idletime)
    waits_->sleep(module.idletime - passed);
  return result::kDone;
}

bool Engine::timedOut(InstrumentModule &module) { return clock_.since(module.replyTimer) > module.timeout; }

bool Engine::claim(int m, int k) {
  InstrumentMessage *message = module(m).message(k);
  if (message && (message->flags & InstrumentMessage::kInProgress))
    return true;
  PortEntry &port = portOf(m);
  if (port.flags & PortEntry::kBusy)
    return false;
  port.flags |= PortEntry::kBusy;
  if (message)
    message->flags |= InstrumentMessage::kInProgress;
  if (port.handle != 0)
    CommFlush(port.handle);
  port.count = 0;
  module(m).state = ExchangeState::kStart;
  return true;
}

void Engine::release(int m, int k, bool claimed) {
  InstrumentModule &mod = module(m);
  InstrumentMessage *message = mod.message(k);
  // A message that does not exist has no in-progress flag: the caller says whether it
  // claimed the port.
  if (message ? !(message->flags & InstrumentMessage::kInProgress) : !claimed)
    return;
  // A hold module keeps the port and its polled message 1 claimed; its start-up
  // message 0 lets go as any other, or message 1 could never claim the port.
  if (mod.hold() && k == 1)
    return;
  portOf(m).flags &= static_cast<uint16_t>(~PortEntry::kBusy);
  if (message)
    message->flags &= static_cast<uint16_t>(~InstrumentMessage::kInProgress);
  mod.lastExchangeEnd = clock_.nowMs();
}

void Engine::advance(int m) {
  InstrumentModule &mod = module(m);
  mod.state = ExchangeState::kStart;
  if (mod.hold()) {
    if (InstrumentMessage *first = mod.message(1))
      first->flags |= InstrumentMessage::kDue;
    return;
  }
  for (size_t k = 1; k < mod.messages.size(); ++k) {
    InstrumentMessage &message = mod.messages[k];
    if (!(message.flags & InstrumentMessage::kDue))
      continue;
    message.flags &= static_cast<uint16_t>(~InstrumentMessage::kDue);
    if (k + 1 < mod.messages.size())
      mod.messages[k + 1].flags |= InstrumentMessage::kDue;
    else
      portOf(m).flags &= static_cast<uint16_t>(~PortEntry::kCycle);
    return;
  }
}

void Engine::storeValue(int m, int16_t c, const char *text) {
  InstrumentChannel *channel = module(m).channel(c);
  if (channel == nullptr)
    return; // a value for a channel the module does not have
  if (channel->mode == Mode::Local) {
    long long count = std::strtoll(channel->value.c_str(), nullptr, 10);
    if (count < INT32_MAX)
      ++count;
    channel->value = std::to_string(count).substr(0, kValueMax);
  } else {
    channel->value.assign(text, strnlen(text, kValueMax));
  }
  channel->valueTime = clock_.nowMs();
  channel->flags |= InstrumentChannel::kHasReply;
}

int32_t Engine::parseStep(int m, int k, bool first) {
  InstrumentMessage *message = module(m).message(k);
  if (message == nullptr || !message->parse)
    return parse::kDone;
  if (readPort(m) == result::kReplyFailed)
    return parse::kLineError;
  PortEntry &port = portOf(m);
  char value[16] = {};
  int16_t channel = first ? -1 : 0;
  int32_t rc = DLLParseBuffer(port.buffer.data(), static_cast<int32_t>(port.count), message->parse->data(), value,
                              &channel);
  if (rc == 0)
    storeValue(m, channel, value);
  return rc;
}

int32_t Engine::waitReply(int m, int k, bool stepwise) {
  InstrumentModule &mod = module(m);
  int32_t rc = parseStep(m, k, true);
  for (;;) {
    if (rc == parse::kBadTemplate || rc == parse::kDone || rc == parse::kLineError)
      return rc;
    if (timedOut(mod))
      return parse::kTimedOut;
    if (rc == parse::kNoMatch) {
      if (stepwise)
        return parse::kNoMatch;
      // Sleep on the port until more arrives or the time-out would pass.
      uint32_t remaining = mod.timeout + 1u - clock_.since(mod.replyTimer);
      waits_->readable(portOf(m).handle, remaining);
    } else if (rc != parse::kNoMatch && rc != 0) {
      return parse::kBadTemplate; // a code the parser does not give
    }
    rc = parseStep(m, k, false);
  }
}

int16_t Engine::exchange(int m, int k, bool stepwise) {
  InstrumentModule &mod = module(m);
  InstrumentMessage *message = mod.message(k);
  static const std::optional<std::string> kNone;
  const std::optional<std::string> &prompt = message ? message->prompt : kNone;
  const std::optional<std::string> &ack = message ? message->ack : kNone;
  bool restart = false, claimed = false;
  ExchangeState state = ExchangeState::kStart;
  const bool begins = !message || !(message->flags & InstrumentMessage::kInProgress);
  if (stepwise) {
    if (begins) {
      if (!mod.background() || (message && (message->flags & InstrumentMessage::kWriteOnly) && !outputsWaiting(m, k))) {
        advance(m);
        return result::kDone;
      }
    }
    state = mod.state;
  }
  // A module that has not started (its port would not open) fails its exchanges until
  // a start tried again succeeds; message 0 is that start.
  if (k != 0 && begins && !started(m)) {
    if (stepwise)
      advance(m);
    return result::kReplyFailed;
  }
  int16_t rc = result::kDone;
  switch (state) {
  case ExchangeState::kStart:
    if (rc = idleRule(mod, stepwise); rc != result::kDone)
      break;
    if (!claim(m, k))
      return result::kNotNow;
    claimed = true;
    restart = true;
    state = ExchangeState::kPrompt;
    [[fallthrough]];
  case ExchangeState::kPrompt:
    if (rc = send(m, prompt, stepwise, restart); rc != result::kDone)
      break;
    mod.replyTimer = clock_.nowMs();
    state = ExchangeState::kReply;
    if (stepwise) {
      rc = result::kNotNow;
      break;
    }
    [[fallthrough]];
  case ExchangeState::kReply:
    switch (waitReply(m, k, stepwise)) {
    case parse::kNoMatch:
      rc = result::kNotNow;
      break;
    case parse::kDone:
      rc = result::kDone;
      break;
    default:
      rc = result::kReplyFailed;
      break;
    }
    if (rc != result::kDone)
      break;
    if (mod.hold())
      portOf(m).count = 0; // a hold module keeps the port: drop the reply it has parsed
    restart = true;
    state = ExchangeState::kAck;
    [[fallthrough]];
  case ExchangeState::kAck:
    rc = send(m, ack, stepwise, restart);
    break;
  }
  if (rc == result::kReplyFailed && mod.hold())
    portOf(m).count = 0;
  if (stepwise) {
    if (rc == result::kNotNow) {
      mod.state = state;
      return rc;
    }
    release(m, k, claimed);
    advance(m);
    return rc;
  }
  release(m, k, claimed);
  return rc;
}

} // namespace qvl::dev::serial
