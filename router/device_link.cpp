#include "router/device_link.h"

#include <sys/epoll.h>

#include "platform/clock.h"
#include "platform/log.h"
#include "qvl/qvlroute.h"
#include "router/handshake.h"

namespace qvl::route {

namespace {

constexpr size_t kMaxLinkOutput = 8u << 20; // a client that reads nothing loses its link past this

// Tokens name taken commands across every device link of the process.
uint32_t newToken() {
  static uint32_t next = 0;
  if (++next == 0)
    ++next;
  return next;
}

Frame ackOf(uint32_t id, int16_t status = 0) {
  Frame ack;
  ack.type = FrameType::Ack;
  ack.id = id;
  ack.status = status;
  return ack;
}

} // namespace

DeviceLink::DeviceLink() : events_(::epoll_create1(EPOLL_CLOEXEC)) {}

DeviceLink::~DeviceLink() = default;

int16_t DeviceLink::open(const std::string &socketPath, int16_t device) {
  device_ = device;
  int16_t rc = handshake(router_, socketPath, kRoleDevice, device, kTakesLinks);
  if (rc == 0) {
    uint32_t watched = 0;
    watch(router_->fd(), EPOLLIN, watched);
    pumpRouter(false); // commands that came with the welcome
  }
  return rc;
}

void DeviceLink::watch(int fd, uint32_t events, uint32_t &watched) {
  if (events == watched)
    return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = 0;
  for (const auto &[id, link] : links_)
    if (link.io && link.io->fd() == fd)
      ev.data.u64 = id;
  int op = watched == 0 ? EPOLL_CTL_ADD : events == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
  ::epoll_ctl(events_.get(), op, fd, &ev);
  watched = events;
}

int16_t DeviceLink::close() {
  if (!router_)
    return QVL_ROUTE_BAD_HANDLE;
  // Clients see their links close: what they sent and was not answered fails with 5.
  links_.clear();
  commands_.clear();
  order_.clear();
  Frame bye;
  bye.type = FrameType::Unregister;
  bye.device = device_;
  int16_t rc = 0;
  if (!broken_) {
    router_->send(bye);
    router_->flushBlocking(kHandshakeMs);
    // Commands may still arrive before the confirmation; they are the router's to fail.
    Frame frame;
    uint32_t start = monotonicMs();
    bool confirmed = false;
    while (!confirmed && monotonicMs() - start < static_cast<uint32_t>(kHandshakeMs)) {
      if (!router_->receiveFrame(frame, kHandshakeMs))
        break;
      confirmed = frame.type == FrameType::Unregistered;
    }
    rc = confirmed ? 0 : QVL_ROUTE_CONNECTION_LOST;
  } else {
    rc = QVL_ROUTE_CONNECTION_LOST;
  }
  router_.reset();
  return rc;
}

DeviceLink::Taken &DeviceLink::take(uint64_t source, Frame &frame) {
  uint32_t token = newToken();
  Taken &taken = commands_[token];
  taken.source = source;
  taken.id = frame.id;
  taken.flags = frame.flags;
  taken.text = std::move(frame.text);
  order_.push_back(token);
  return taken;
}

void DeviceLink::pumpRouter(bool read) {
  if (!router_ || broken_)
    return;
  bool open = !read || router_->receive();
  open = router_->takeFrames([this](Frame &frame) {
    if (frame.type == FrameType::Command || frame.type == FrameType::Link) {
      Taken &taken = take(kRouter, frame);
      if (frame.type == FrameType::Link) {
        taken.link = true;
        int fd = -1;
        if (router_->takeDescriptor(fd))
          taken.socket = UniqueFd(fd); // none (lost on the way): refused in its turn
      }
    } else if (frame.type == FrameType::Close) {
      closeRequested_ = true;
    }
  }) && open;
  // The router passes descriptors with Link frames only (one may wait for the rest of
  // its frame).
  broken_ = !open || router_->unclaimedDescriptors() > 1;
  if (broken_) {
    uint32_t watched = EPOLLIN;
    watch(router_->fd(), 0, watched);
  }
}

void DeviceLink::pumpLink(uint64_t id, LinkPeer &link) {
  bool open = link.io->pumpFrames([&](Frame &frame) {
    if (!link.reading)
      return;
    if (frame.type != FrameType::Send) {
      link.reading = false; // a client speaks nothing else here
      return;
    }
    // The bounds hold for links as for the router's queue (besides the command that
    // runs next): the excess is refused as it is taken.
    if (link.waiting > kQueuedPerClient || waiting() > kQueuedPerDevice) {
      if (!overflowing_)
        log::message("qvlroute", "device " + std::to_string(device_) + ": queue full, commands refused (" +
                                     std::to_string(waiting()) + " waiting)");
      overflowing_ = true;
      answer(id, frame.id, frame.flags, QVL_ROUTE_QUEUE_FULL, "", 0);
      return;
    }
    take(id, frame);
    ++link.waiting;
  });
  if (!open || link.io->unclaimedDescriptors() != 0)
    link.reading = false;
  if (!link.reading)
    watch(link.io->fd(), link.writable && link.io->pendingOutput() ? uint32_t{EPOLLOUT} : 0u, link.watched);
}

void DeviceLink::flushLink(LinkPeer &link) {
  if (link.writable && (!link.io->flush() || link.io->outputSize() > kMaxLinkOutput))
    link.writable = false; // its commands still run; their replies have nobody to go to
  uint32_t events = (link.reading ? uint32_t{EPOLLIN} : 0u) | (link.writable && link.io->pendingOutput() ? uint32_t{EPOLLOUT} : 0u);
  watch(link.io->fd(), events, link.watched);
}

void DeviceLink::retire(uint64_t id) {
  auto it = links_.find(id);
  if (it == links_.end())
    return;
  LinkPeer &link = it->second;
  // A client that went away may have left commands in the socket: they are read to its
  // end and run before the link goes.
  bool drained = !link.writable || !link.io->pendingOutput();
  if (link.waiting == 0 && !link.reading && drained) {
    watch(link.io->fd(), 0, link.watched);
    links_.erase(it);
  }
}

void DeviceLink::accept(UniqueFd socket) {
  uint64_t id = nextLink_++;
  LinkPeer &link = links_[id];
  link.io = std::make_unique<Connection>(socket.release());
  watch(link.io->fd(), EPOLLIN, link.watched);
  pumpLink(id, link);
  retire(id);
}

int16_t DeviceLink::next(uint16_t &flags, uint32_t &token) {
  // Whatever is ready is taken now: the router's hand-over and every link that has
  // something, in one look at the descriptors.
  epoll_event ready[64];
  int n = ::epoll_wait(events_.get(), ready, 64, 0);
  for (int i = 0; i < n; ++i) {
    uint64_t id = ready[i].data.u64;
    if (id == kRouter) {
      pumpRouter(true);
      continue;
    }
    auto it = links_.find(id);
    if (it == links_.end())
      continue;
    if (ready[i].events & EPOLLOUT)
      flushLink(it->second);
    if (it->second.reading && (ready[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
      pumpLink(id, it->second);
    retire(id);
  }
  if (closeRequested_) {
    // The router has failed every command it handed over when it asked us to close:
    // those not yet begun are not run, nor are those of links.
    for (uint32_t t : order_)
      commands_.erase(t);
    order_.clear();
    return QVL_ROUTE_CLOSE_REQUESTED;
  }
  if (order_.empty())
    overflowing_ = false;
  while (!order_.empty()) {
    uint32_t t = order_.front();
    order_.pop_front();
    Taken &taken = commands_[t];
    if (taken.link) {
      // Its turn: every command handed before it has been handed out, so the client's
      // earlier commands have run. The router learns that the link is read from now on,
      // or that it never came (the client then routes).
      bool accepted = static_cast<bool>(taken.socket);
      if (accepted)
        accept(std::move(taken.socket));
      Frame done = ackOf(taken.id, accepted ? 0 : QVL_ROUTE_NO_LINK);
      commands_.erase(t);
      if (!router_->send(done))
        broken_ = true;
      continue;
    }
    flags = taken.flags;
    token = t;
    return 0;
  }
  if (broken_ || !router_)
    return QVL_ROUTE_CONNECTION_LOST;
  return QVL_ROUTE_NOT_READY;
}

int16_t DeviceLink::command(uint32_t token, char *buffer, uint16_t size) const {
  auto it = commands_.find(token);
  if (it == commands_.end())
    return QVL_ROUTE_UNKNOWN_TOKEN;
  copyOut(it->second.text, buffer, size);
  return 0;
}

void DeviceLink::answer(uint64_t source, uint32_t id, uint16_t flags, int16_t status, const std::string &text,
                        uint16_t outcomeFlags) {
  auto it = links_.find(source);
  if (it == links_.end() || !it->second.writable)
    return;
  Frame out = ackOf(id);
  if (flags & QVL_FLAG_REPLY_WANTED) {
    out.type = FrameType::Reply;
    out.device = device_;
    out.flags = outcomeFlags;
    out.status = status;
    out.text = text;
  }
  it->second.io->queue(out);
  flushLink(it->second);
}

int16_t DeviceLink::reply(uint32_t token, const char *text, int16_t outcome) {
  auto it = commands_.find(token);
  if (it == commands_.end())
    return QVL_ROUTE_UNKNOWN_TOKEN;
  Taken &taken = it->second;
  Frame out;
  out.text = text;
  if (out.text.size() > kMaxText)
    return QVL_ROUTE_TOO_LONG;
  uint16_t outcomeFlags = outcome >= 0 ? static_cast<uint16_t>(kOutcomeCarried | static_cast<uint16_t>(outcome)) : 0;
  if (taken.source != kRouter) {
    // On a link the reply is the command's end; it leaves at once. A command that wanted
    // none still ends with its Ack.
    if (!taken.replied && (taken.flags & QVL_FLAG_REPLY_WANTED)) {
      answer(taken.source, taken.id, taken.flags, 0, out.text, outcomeFlags);
      taken.replied = true;
    }
    return 0;
  }
  out.type = FrameType::DeviceReply;
  out.id = taken.id;
  out.flags = outcomeFlags;
  // The reply leaves together with the ack that always follows it: one write, one
  // wake-up of the router.
  return router_ && router_->queue(out) ? 0 : QVL_ROUTE_CONNECTION_LOST;
}

int16_t DeviceLink::ack(uint32_t token) {
  auto it = commands_.find(token);
  if (it == commands_.end())
    return QVL_ROUTE_UNKNOWN_TOKEN;
  Taken taken = std::move(it->second);
  commands_.erase(it);
  if (taken.source != kRouter) {
    // An end without the reply that was wanted answers 11, as the router would.
    if (!taken.replied)
      answer(taken.source, taken.id, taken.flags, QVL_ROUTE_NO_REPLY, "", 0);
    if (auto link = links_.find(taken.source); link != links_.end()) {
      --link->second.waiting;
      retire(taken.source);
    }
    return 0;
  }
  bool sent = router_ && router_->send(ackOf(taken.id)) && router_->flushBlocking(kHandshakeMs);
  return sent ? 0 : QVL_ROUTE_CONNECTION_LOST;
}

} // namespace qvl::route
