#include "router/client_link.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "qvl/qvlroute.h"
#include "router/handshake.h"

namespace qvl::route {

namespace {

Frame sendFrame(int16_t device, uint32_t sequence, uint16_t flags, std::string text) {
  Frame out;
  out.type = FrameType::Send;
  out.id = sequence;
  out.device = device;
  out.flags = flags;
  out.text = std::move(text);
  return out;
}

} // namespace

ClientLink::ClientLink() {
  const char *links = std::getenv("QVL_ROUTE_LINKS");
  linksWanted_ = links == nullptr || std::strcmp(links, "0") != 0;
}

ClientLink::~ClientLink() {
  for (auto &[device, direct] : direct_)
    if (!direct.closed)
      direct.io->flushBlocking(kHandshakeMs);
}

int16_t ClientLink::open(const std::string &socketPath) { return handshake(io_, socketPath, kRoleClient, 0); }

ClientLink::Direct *ClientLink::linkFor(int16_t device) {
  auto it = direct_.find(device);
  if (it != direct_.end() && it->second.closed) {
    // The device closed the link. Before the router's answer to the request has come,
    // it is not known whether the device ever read it: wait for that answer, briefly.
    uint32_t start = monotonicMs();
    while (!broken_ && !it->second.confirmed && monotonicMs() - start < static_cast<uint32_t>(kHandshakeMs)) {
      pollfd p{io_->fd(), POLLIN, 0};
      if (::poll(&p, 1, kHandshakeMs) > 0)
        pump();
      it = direct_.find(device);
      if (it == direct_.end())
        break;
    }
    fail(device, QVL_ROUTE_DEVICE_LOST);
    it = direct_.end();
  }
  if (it != direct_.end())
    return &it->second;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return nullptr; // out of descriptors: this command goes through the router
  Frame request;
  request.type = FrameType::LinkRequest;
  request.id = nextSequence_++;
  request.device = device;
  if (!io_->queue(request, pair[1]) || !io_->flushBlocking(kHandshakeMs)) {
    ::close(pair[0]);
    broken_ = true;
    return nullptr;
  }
  Direct &direct = direct_[device];
  direct.io = std::make_unique<Connection>(pair[0]);
  direct.request = request.id;
  requests_[request.id] = device;
  return &direct;
}

int16_t ClientLink::send(int16_t device, const char *command, bool replyWanted) {
  if (broken_)
    return QVL_ROUTE_CONNECTION_LOST;
  Frame out = sendFrame(device, 0, replyWanted ? QVL_FLAG_REPLY_WANTED : 0, command);
  if (out.text.size() > kMaxText)
    return QVL_ROUTE_TOO_LONG;
  bool linked = linksWanted_;
  if (auto until = routedUntil_.find(device); until != routedUntil_.end()) {
    if (static_cast<int32_t>(monotonicMs() - until->second) < 0)
      linked = false;
    else
      routedUntil_.erase(until);
  }
  Direct *direct = linked ? linkFor(device) : nullptr;
  if (broken_)
    return QVL_ROUTE_CONNECTION_LOST;
  // As many may wait on a link as in the router's queue, besides the one that runs; the
  // answers already in the socket are taken before a command is refused for it.
  if (direct != nullptr && !direct->closed && direct->unanswered.size() > kQueuedPerClient) {
    pumpDirect(device, *direct);
    direct = linkFor(device);
  }
  out.id = nextSequence_++;
  if (direct != nullptr && !direct->closed && direct->unanswered.size() > kQueuedPerClient) {
    if (replyWanted)
      failed(device, out.id, QVL_ROUTE_QUEUE_FULL);
    return 0;
  }
  if (direct != nullptr) {
    // A socket whose device read it and has gone refuses the command: it goes on a new
    // link (which starts the device again), as a routed command would.
    if (!direct->io->send(out)) {
      direct->closed = true;
      if (direct->confirmed) {
        direct = linkFor(device);
        if (broken_)
          return QVL_ROUTE_CONNECTION_LOST;
        if (direct != nullptr && !direct->io->send(out))
          direct->closed = true;
      }
    }
    // A link the router has not answered for yet may have been refused and closed at
    // once: what it was given takes the router's answer (4, 13, ...) when it comes.
    if (direct != nullptr) {
      direct->unanswered.push_back({out.id, replyWanted, out.flags, out.text});
      return 0;
    }
  }
  return route(device, out.id, out.flags, out.text) ? 0 : QVL_ROUTE_CONNECTION_LOST;
}

bool ClientLink::route(int16_t device, uint32_t sequence, uint16_t flags, const std::string &text) {
  if (!io_->send(sendFrame(device, sequence, flags, text)) || !io_->flushBlocking(kHandshakeMs)) {
    broken_ = true;
    return false;
  }
  if (flags & QVL_FLAG_REPLY_WANTED)
    expected_[sequence] = device;
  return true;
}

std::optional<std::deque<ClientLink::Sent>> ClientLink::detach(int16_t device) {
  auto it = direct_.find(device);
  if (it == direct_.end())
    return std::nullopt;
  std::deque<Sent> unanswered = std::move(it->second.unanswered);
  requests_.erase(it->second.request);
  direct_.erase(it);
  return unanswered;
}

bool ClientLink::route(int16_t device, const Sent &sent) {
  // A command whose reply was aborted is still run; its reply is not wanted any more.
  uint16_t flags = sent.wanted ? sent.flags : static_cast<uint16_t>(sent.flags & ~QVL_FLAG_REPLY_WANTED);
  return route(device, sent.sequence, flags, sent.text);
}

void ClientLink::reroute(int16_t device) {
  constexpr uint32_t kRouteForMs = 1000;
  std::optional<std::deque<Sent>> unanswered = detach(device);
  if (!unanswered)
    return;
  routedUntil_[device] = monotonicMs() + kRouteForMs;
  for (const Sent &s : *unanswered)
    if (!route(device, s))
      return;
}

void ClientLink::relink(int16_t device) {
  std::optional<std::deque<Sent>> unanswered = detach(device);
  if (!unanswered)
    return;
  Direct *fresh = linkFor(device);
  if (fresh != nullptr)
    fresh->second = true;
  for (Sent &s : *unanswered) {
    if (fresh == nullptr) {
      // No socket pair could be made: the commands go through the router.
      if (!route(device, s))
        return;
      continue;
    }
    // On a link the router may refuse and close at once; its answer settles them then.
    if (!fresh->closed && !fresh->io->send(sendFrame(device, s.sequence, s.flags, s.text)))
      fresh->closed = true;
    fresh->unanswered.push_back(std::move(s));
  }
}

void ClientLink::failed(int16_t device, uint32_t sequence, int16_t status) {
  Frame f;
  f.type = FrameType::Reply;
  f.id = sequence;
  f.device = device;
  f.status = status;
  arrived_.push_back(std::move(f));
}

void ClientLink::fail(int16_t device, int16_t status) {
  auto it = direct_.find(device);
  if (it == direct_.end())
    return;
  Direct &direct = it->second;
  if (direct.confirmed)
    for (Frame &f : direct.held)
      arrived_.push_back(std::move(f));
  for (const Sent &s : direct.unanswered)
    if (s.wanted)
      failed(device, s.sequence, status);
  requests_.erase(direct.request);
  direct_.erase(it);
}

void ClientLink::settle(int16_t device, int16_t status) {
  auto it = direct_.find(device);
  if (it == direct_.end())
    return;
  if (status == QVL_ROUTE_NO_LINK) {
    reroute(device); // the device never read the link: its commands go the other way
    return;
  }
  if (status == QVL_ROUTE_DEVICE_LOST && !it->second.second) {
    relink(device);
    return;
  }
  if (status != 0) {
    fail(device, status); // the device never read the link: none of its commands ran
    return;
  }
  Direct &direct = it->second;
  direct.confirmed = true;
  // Every routed reply of this device has come before the router's answer: what the
  // link held back follows them now.
  for (Frame &f : direct.held)
    arrived_.push_back(std::move(f));
  direct.held.clear();
  if (direct.closed)
    fail(device, QVL_ROUTE_DEVICE_LOST);
}

void ClientLink::pumpDirect(int16_t device, Direct &direct) {
  if (direct.closed)
    return;
  bool sound = direct.io->flush();
  bool open = direct.io->pumpFrames([&](Frame &frame) {
    // The device answers each command once: a Reply, or an Ack when no reply was
    // wanted; in the order sent, except a refusal (13), which comes as it is taken.
    auto it = direct.unanswered.begin();
    while (it != direct.unanswered.end() && it->sequence != frame.id)
      ++it;
    if (!sound || it == direct.unanswered.end() ||
        (frame.type != FrameType::Reply && frame.type != FrameType::Ack)) {
      sound = false;
      return;
    }
    Sent sent = std::move(*it);
    direct.unanswered.erase(it);
    if (!sent.wanted)
      return;
    if (frame.type == FrameType::Ack) {
      frame.type = FrameType::Reply;
      frame.status = QVL_ROUTE_NO_REPLY;
      frame.text.clear();
    }
    frame.device = device;
    (direct.confirmed ? arrived_ : direct.held).push_back(std::move(frame));
  });
  if (open && sound && direct.io->unclaimedDescriptors() == 0)
    return;
  direct.closed = true;
  // Devices close when the router goes: then that is what the client hears.
  if (direct.confirmed)
    fail(device, broken_ ? QVL_ROUTE_CONNECTION_LOST : QVL_ROUTE_DEVICE_LOST);
}

bool ClientLink::pump() {
  pumpRouter();
  std::vector<int16_t> devices;
  for (const auto &[device, direct] : direct_)
    devices.push_back(device);
  for (int16_t device : devices)
    if (auto it = direct_.find(device); it != direct_.end())
      pumpDirect(device, it->second);
  return !broken_;
}

void ClientLink::pumpRouter() {
  if (!broken_) {
    bool open = io_->pumpFrames([this](Frame &frame) {
      if (frame.type != FrameType::Reply)
        return;
      if (auto request = requests_.find(frame.id); request != requests_.end()) {
        int16_t device = request->second;
        requests_.erase(request);
        settle(device, frame.status);
        return;
      }
      // Replies nobody waits for any more (aborted) are dropped here.
      if (expected_.erase(frame.id) == 1)
        arrived_.push_back(std::move(frame));
    });
    broken_ = !open || io_->unclaimedDescriptors() != 0;
    if (broken_) {
      // Links the router never confirmed cannot be told from links it never handed on.
      std::vector<int16_t> unsettled;
      for (const auto &[device, direct] : direct_)
        if (!direct.confirmed)
          unsettled.push_back(device);
      for (int16_t device : unsettled)
        fail(device, QVL_ROUTE_CONNECTION_LOST);
    }
  }
}

int16_t ClientLink::take(int16_t &device, std::string &text, int16_t &outcome) {
  if (arrived_.empty())
    pump();
  if (!arrived_.empty()) {
    Frame f = std::move(arrived_.front());
    arrived_.pop_front();
    device = f.device;
    text = std::move(f.text);
    outcome = (f.flags & kOutcomeCarried) ? static_cast<int16_t>(f.flags & kOutcomeMask) : -1;
    return f.status;
  }
  return broken_ && direct_.empty() ? QVL_ROUTE_CONNECTION_LOST : QVL_ROUTE_NOT_READY;
}

int16_t ClientLink::abort(int16_t device) {
  for (auto it = expected_.begin(); it != expected_.end();)
    it = it->second == device ? expected_.erase(it) : std::next(it);
  for (auto it = arrived_.begin(); it != arrived_.end();)
    it = it->device == device ? arrived_.erase(it) : std::next(it);
  if (auto it = direct_.find(device); it != direct_.end()) {
    for (Sent &s : it->second.unanswered)
      s.wanted = false;
    it->second.held.clear();
  }
  return 0;
}

int16_t ClientLink::wait(int32_t timeoutMs) {
  uint32_t start = monotonicMs();
  std::vector<pollfd> &watched = watched_;
  std::vector<int16_t> &owners = owners_;
  for (;;) {
    if (!arrived_.empty())
      return 0;
    watched.clear();
    owners.clear();
    if (!broken_) {
      watched.push_back({io_->fd(), POLLIN, 0});
      owners.push_back(-1);
    }
    for (const auto &[device, direct] : direct_) {
      if (!direct.closed) {
        watched.push_back({direct.io->fd(), static_cast<short>(POLLIN | (direct.io->pendingOutput() ? POLLOUT : 0)), 0});
        owners.push_back(device);
      }
    }
    if (watched.empty())
      return QVL_ROUTE_CONNECTION_LOST;
    int left = timeoutMs < 0 ? -1 : timeoutMs - static_cast<int>(monotonicMs() - start);
    if (timeoutMs >= 0 && left < 0)
      return QVL_ROUTE_NOT_READY;
    // Sleep until a socket has something, then read what is ready: the router first, as
    // its answers to link requests release what the links hold back.
    int ready = ::poll(watched.data(), watched.size(), left);
    if (ready == 0)
      return QVL_ROUTE_NOT_READY;
    for (size_t i = 0; ready > 0 && i < watched.size(); ++i) {
      if (watched[i].revents == 0)
        continue;
      if (owners[i] < 0)
        pumpRouter();
      else if (auto it = direct_.find(owners[i]); it != direct_.end())
        pumpDirect(owners[i], it->second);
    }
  }
}

} // namespace qvl::route
