#include "router/device_link.h"

#include <sys/epoll.h>

#include "platform/clock.h"
#include "platform/log.h"
#include "qvl/qvlroute.h"
#include "router/handshake.h"

namespace qvl::route {

namespace {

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
    watch(router_->fd(), kRouter, EPOLLIN, watched);
    pumpRouter(false); // commands that came with the welcome
  }
  return rc;
}

void DeviceLink::watch(int fd, uint64_t id, uint32_t events, uint32_t &watched) {
  if (events == watched)
    return;
  epoll_event ev{};
  ev.events = events;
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
  routerQueue_.clear();
  turns_.clear();
  inTurn_ = 0;
  queued_ = 0;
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
  std::deque<uint32_t> *queue = queueOf(source);
  if (queue->empty())
    turns_.push_back(source);
  queue->push_back(token);
  ++queued_;
  return taken;
}

std::deque<uint32_t> *DeviceLink::queueOf(uint64_t source) {
  if (source == kRouter)
    return &routerQueue_;
  auto it = links_.find(source);
  return it == links_.end() ? nullptr : &it->second.queue;
}

bool DeviceLink::nextInTurn(uint32_t &token) {
  // The first source hands out commands until its turn is over or it has none left,
  // then goes behind the others. A held link is passed over (its turn ends) until its
  // client has read what waits for it.
  for (size_t passed = 0; !turns_.empty() && passed < turns_.size();) {
    uint64_t source = turns_.front();
    std::deque<uint32_t> *queue = queueOf(source);
    if (queue == nullptr || queue->empty()) {
      turns_.pop_front();
      inTurn_ = 0;
      continue;
    }
    if (source != kRouter && held(links_.at(source))) {
      turns_.pop_front();
      turns_.push_back(source);
      inTurn_ = 0;
      ++passed;
      continue;
    }
    token = queue->front();
    queue->pop_front();
    --queued_;
    if (queue->empty() || ++inTurn_ == kCommandsPerTurn) {
      turns_.pop_front();
      inTurn_ = 0;
      if (!queue->empty())
        turns_.push_back(source);
    }
    return true;
  }
  return false;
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
    watch(router_->fd(), kRouter, 0, watched);
  }
}

bool DeviceLink::full(const LinkPeer &link) const {
  // The bounds hold for links as for the router's queue, besides the command that runs
  // next.
  return link.waiting > kQueuedPerClient || waiting() > kQueuedPerDevice;
}

bool DeviceLink::stalled(const LinkPeer &link) const { return held(link) && full(link); }

void DeviceLink::pumpLink(LinkPeer &link) {
  // A link whose answers are held is read up to the bounds and refused nothing: what it
  // sends beyond waits in its socket (or in what was read of it) until they have left,
  // or until the device's other commands leave room.
  if (link.open && !stalled(link))
    link.open = link.io->receive() && link.io->unclaimedDescriptors() == 0;
  bool taken = false; // every whole frame read has been taken
  Frame frame;
  while (link.reading && !stalled(link)) {
    Decode d = link.io->next(frame);
    if (d == Decode::NeedMore) {
      taken = true;
      break;
    }
    // A client speaks nothing else here, and only to this device.
    if (d == Decode::Invalid || frame.type != FrameType::Send || frame.device != device_) {
      link.reading = false;
      break;
    }
    if (full(link)) {
      if (!overflowing_)
        log::message("qvlroute", "device " + std::to_string(device_) + ": queue full, commands refused (" +
                                     std::to_string(waiting()) + " waiting)");
      overflowing_ = true;
      answer(link.id, frame.id, frame.flags, QVL_ROUTE_QUEUE_FULL, "", 0);
      continue;
    }
    take(link.id, frame);
    ++link.waiting;
  }
  if (!link.open && taken)
    link.reading = false;
  link.stalled = link.reading && stalled(link);
  stalls_ = stalls_ || link.stalled;
  rewatch(link);
}

void DeviceLink::rewatch(LinkPeer &link) {
  bool readable = link.open && link.reading && !stalled(link);
  uint32_t events = (readable ? uint32_t{EPOLLIN} : 0u) | (held(link) ? uint32_t{EPOLLOUT} : 0u);
  watch(link.io->fd(), link.id, events, link.watched);
}

void DeviceLink::flushLink(LinkPeer &link) {
  if (link.writable && !link.io->flush())
    link.writable = false; // its commands still run; their answers have nobody to go to
  rewatch(link);
}

void DeviceLink::retire(uint64_t id) {
  auto it = links_.find(id);
  if (it == links_.end())
    return;
  LinkPeer &link = it->second;
  // A client that went away may have left commands in the socket: they are read to its
  // end and run before the link goes.
  if (link.waiting == 0 && !link.reading && !held(link)) {
    watch(link.io->fd(), id, 0, link.watched);
    links_.erase(it);
  }
}

void DeviceLink::accept(UniqueFd socket) {
  uint64_t id = nextLink_++;
  LinkPeer &link = links_[id];
  link.id = id;
  link.io = std::make_unique<Connection>(socket.release());
  pumpLink(link);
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
    LinkPeer &link = it->second;
    // Answers that have left free the link: what it sent meanwhile is taken now.
    bool freed = false;
    if (ready[i].events & EPOLLOUT) {
      flushLink(link);
      freed = !held(link);
    }
    if (link.reading && (freed || (ready[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))))
      pumpLink(link);
    retire(id);
  }
  if (stalls_) {
    // A stalled link may be read again once the device's other commands have left room.
    stalls_ = false;
    for (auto &[id, link] : links_)
      if (link.stalled)
        pumpLink(link);
  }
  if (closeRequested_) {
    // The router has failed every command it handed over when it asked us to close:
    // those not yet begun are not run, nor are those of links.
    for (uint64_t source : turns_)
      if (std::deque<uint32_t> *queue = queueOf(source)) {
        for (uint32_t t : *queue)
          commands_.erase(t);
        queue->clear();
      }
    turns_.clear();
    inTurn_ = 0;
    queued_ = 0;
    return QVL_ROUTE_CLOSE_REQUESTED;
  }
  if (queued_ == 0)
    overflowing_ = false;
  uint32_t t;
  while (nextInTurn(t)) {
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
