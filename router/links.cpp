/*
 * Implements a device link and a client link to the router, each over one Connection. The device
 * side reads Command frames into a token-to-text map and an ordered queue of (flags, token). It
 * hands the queued pairs out one per next() and forgets a token only when it is acked. Its close
 * sends Unregister and waits for confirmation. The client side numbers each Send and remembers
 * which sequences expect a reply, and for which device. It keeps only the Replies it still
 * expects, for callers to poll or wait for.
 */
#include "router/links.h"

#include <cerrno>
#include <cstring>
#include <poll.h>

#include "platform/clock.h"
#include "qvl/qvlroute.h"

namespace qvl::route {

namespace {

constexpr int kHandshakeMs = 5000;

// Same steps as the shared handshake, without sending abilities: on a failed exchange io is reset
// and the result is UNREACHABLE.
int16_t handshake(std::unique_ptr<Connection> &io, const std::string &socketPath, uint16_t role,
                  int16_t device) {
  int fd = connectTo(socketPath);
  if (fd < 0)
    return errno == EPERM ? QVL_ROUTE_UNTRUSTED : QVL_ROUTE_UNREACHABLE;
  io = std::make_unique<Connection>(fd);
  Frame hello;
  hello.type = FrameType::Hello;
  hello.flags = role;
  hello.device = device;
  Frame welcome;
  if (!io->send(hello) || !io->flushBlocking(kHandshakeMs) || !io->receiveFrame(welcome, kHandshakeMs) ||
      welcome.type != FrameType::Welcome) {
    io.reset();
    return QVL_ROUTE_UNREACHABLE;
  }
  if (welcome.status != 0)
    io.reset();
  return welcome.status;
}

void copyOut(const std::string &text, char *buffer, uint16_t size) {
  size_t n = text.size() < static_cast<size_t>(size - 1) ? text.size() : static_cast<size_t>(size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

} // namespace

int16_t DeviceLink::open(const std::string &socketPath, int16_t device) {
  device_ = device;
  // device_ is stored before the handshake because close names it in the Unregister frame.
  return handshake(io_, socketPath, kRoleDevice, device);
}

int16_t DeviceLink::close() {
  // Without a successful open there is no connection, so close reports QVL_ROUTE_BAD_HANDLE.
  if (!io_)
    return QVL_ROUTE_BAD_HANDLE;
  Frame bye;
  bye.type = FrameType::Unregister;
  bye.device = device_;
  int16_t rc = 0;
  if (!broken_) {
    io_->send(bye);
    io_->flushBlocking(kHandshakeMs);
    // Commands may still arrive before the confirmation; they are the router's to fail.
    Frame frame;
    uint32_t start = monotonicMs();
    bool confirmed = false;
    // Frames other than Unregistered are skipped. The whole wait is bounded by kHandshakeMs, on
    // top of each receive's own limit.
    while (!confirmed && monotonicMs() - start < static_cast<uint32_t>(kHandshakeMs)) {
      if (!io_->receiveFrame(frame, kHandshakeMs))
        break;
      confirmed = frame.type == FrameType::Unregistered;
    }
    rc = confirmed ? 0 : QVL_ROUTE_CONNECTION_LOST;
  } else {
    rc = QVL_ROUTE_CONNECTION_LOST;
  }
  // Clearing both containers makes any later holds, command, reply or ack see the token as
  // unknown.
  io_.reset();
  commands_.clear();
  waiting_.clear();
  return rc;
}

bool DeviceLink::pump() {
  if (!io_ || broken_)
    return false;
  // The device side acts only on Command and Close frames; any other frame that arrives is
  // ignored.
  bool open = io_->pumpFrames([this](Frame &frame) {
    if (frame.type == FrameType::Command) {
      commands_[frame.id] = frame.text;
      waiting_.emplace_back(frame.flags, frame.id);
    } else if (frame.type == FrameType::Close) {
      closeRequested_ = true;
    }
  });
  // broken_ stays set, so later pumps do not read again.
  broken_ = !open;
  return open;
}

int16_t DeviceLink::next(uint16_t &flags, uint32_t &token) {
  // The router may hand several commands at once: they are taken from the connection
  // together and handed out here one at a time, in order.
  pump();
  // Close is checked before the queue, so no queued command is handed out once Close has arrived.
  // Tokens already handed out stay in commands_ until they are acked.
  if (closeRequested_) {
    // The router has failed every command it handed over when it asked us to close:
    // those not yet begun are not run.
    for (const auto &[f, t] : waiting_)
      commands_.erase(t);
    waiting_.clear();
    return QVL_ROUTE_CLOSE_REQUESTED;
  }
  if (!waiting_.empty()) {
    flags = waiting_.front().first;
    token = waiting_.front().second;
    waiting_.pop_front();
    return 0;
  }
  // Commands taken before the break are still handed out; CONNECTION_LOST is reported only once
  // the queue is empty.
  if (broken_ || !io_)
    return QVL_ROUTE_CONNECTION_LOST;
  return QVL_ROUTE_NOT_READY;
}

int16_t DeviceLink::command(uint32_t token, char *buffer, uint16_t size) const {
  auto it = commands_.find(token);
  if (it == commands_.end())
    return QVL_ROUTE_UNKNOWN_TOKEN;
  copyOut(it->second, buffer, size);
  return 0;
}

int16_t DeviceLink::reply(uint32_t token, const char *text, int16_t outcome) {
  if (!commands_.count(token))
    return QVL_ROUTE_UNKNOWN_TOKEN;
  Frame out;
  out.type = FrameType::DeviceReply;
  out.id = token;
  if (outcome >= 0)
    out.flags = static_cast<uint16_t>(kOutcomeCarried | static_cast<uint16_t>(outcome));
  out.text = text;
  if (out.text.size() > kMaxText)
    return QVL_ROUTE_TOO_LONG;
  // The reply leaves together with the ack that always follows it: one write, one
  // wake-up of the router.
  return io_->queue(out) ? 0 : QVL_ROUTE_CONNECTION_LOST;
}

int16_t DeviceLink::ack(uint32_t token) {
  // The token is forgotten before sending, so it is gone even when the send fails.
  if (commands_.erase(token) == 0)
    return QVL_ROUTE_UNKNOWN_TOKEN;
  Frame out;
  out.type = FrameType::Ack;
  out.id = token;
  return io_->send(out) && io_->flushBlocking(kHandshakeMs) ? 0 : QVL_ROUTE_CONNECTION_LOST;
}

int16_t ClientLink::open(const std::string &socketPath) { return handshake(io_, socketPath, kRoleClient, 0); }

int16_t ClientLink::send(int16_t device, const char *command, bool replyWanted) {
  if (broken_)
    return QVL_ROUTE_CONNECTION_LOST;
  Frame out;
  out.type = FrameType::Send;
  out.id = nextSequence_++;
  out.device = device;
  out.flags = replyWanted ? QVL_FLAG_REPLY_WANTED : 0;
  out.text = command;
  if (out.text.size() > kMaxText)
    return QVL_ROUTE_TOO_LONG;
  // A failed write marks the link broken for every later call. The sequence is remembered in
  // expected_ only after the frame has left.
  if (!io_->send(out) || !io_->flushBlocking(kHandshakeMs)) {
    broken_ = true;
    return QVL_ROUTE_CONNECTION_LOST;
  }
  if (replyWanted)
    expected_[out.id] = device;
  return 0;
}

bool ClientLink::pump() {
  if (broken_)
    return false;
  bool open = io_->pumpFrames([this](Frame &frame) {
    // Replies nobody waits for any more (aborted) are dropped here.
    if (frame.type == FrameType::Reply && expected_.erase(frame.id) == 1)
      arrived_.push_back(std::move(frame));
  });
  broken_ = !open;
  return open;
}

int16_t ClientLink::take(int16_t &device, std::string &text, int16_t &outcome) {
  if (arrived_.empty())
    pump();
  if (!arrived_.empty()) {
    Frame f = std::move(arrived_.front());
    arrived_.pop_front();
    device = f.device;
    text = std::move(f.text);
    // Flags 0x8005 give outcome 5; without the high bit, outcome is -1.
    outcome = (f.flags & kOutcomeCarried) ? static_cast<int16_t>(f.flags & kOutcomeMask) : -1;
    return f.status;
  }
  return broken_ ? QVL_ROUTE_CONNECTION_LOST : QVL_ROUTE_NOT_READY;
}

// Removes both the replies still to come and those already arrived for the device; later replies
// for it are then dropped in pump.
int16_t ClientLink::abort(int16_t device) {
  for (auto it = expected_.begin(); it != expected_.end();)
    it = it->second == device ? expected_.erase(it) : std::next(it);
  for (auto it = arrived_.begin(); it != arrived_.end();)
    it = it->device == device ? arrived_.erase(it) : std::next(it);
  return 0;
}

int16_t ClientLink::wait(int32_t timeoutMs) {
  uint32_t start = monotonicMs();
  for (;;) {
    if (!arrived_.empty())
      return 0;
    if (broken_)
      return QVL_ROUTE_CONNECTION_LOST;
    // For example, a 100 ms timeout with 40 ms gone polls for 60 ms; a negative timeout polls with
    // no limit.
    int left = timeoutMs < 0 ? -1 : timeoutMs - static_cast<int>(monotonicMs() - start);
    if (timeoutMs >= 0 && left < 0)
      return QVL_ROUTE_NOT_READY;
    // Sleep until the socket has something, then read it.
    pollfd p{io_->fd(), POLLIN, 0};
    int ready = ::poll(&p, 1, left);
    // A poll error other than a timeout is not returned: the loop checks again.
    if (ready > 0)
      pump();
    else if (ready == 0)
      return QVL_ROUTE_NOT_READY;
  }
}

// Only IniPathRequest is sent, with no Hello; each step is limited to one second.
std::string askIniPath(const std::string &socketPath) {
  int fd = connectTo(socketPath);
  if (fd < 0)
    return {};
  Connection io(fd);
  Frame ask;
  ask.type = FrameType::IniPathRequest;
  Frame answer;
  if (io.send(ask) && io.flushBlocking(1000) && io.receiveFrame(answer, 1000) && answer.type == FrameType::IniPath)
    return answer.text;
  return {};
}

} // namespace qvl::route
