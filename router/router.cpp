#include "router/router.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <vector>

#include "qvl/qvlroute.h"
#include "platform/clock.h"
#include "platform/ini.h"
#include "platform/log.h"
#include "router/device_config.h"
#include "router/listener.h"

extern char **environ;

namespace qvl::route {

namespace {

constexpr size_t kMaxOutput = 8u << 20; // a peer that reads nothing is dropped past this
constexpr uint32_t kCloseBudgetMs = 5000;
constexpr size_t kMaxUnclaimedDescriptors = 4;

// A link must be a Unix stream socket: anything else could not speak frames.
bool isUnixStream(int fd) {
  int domain = 0;
  int type = 0;
  socklen_t length = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0)
    return false;
  length = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && domain == AF_UNIX && type == SOCK_STREAM;
}

void complain(const std::string &text) { log::message("qvlroute", text); }

} // namespace

Router::Router(RouterOptions options) : options_(std::move(options)) {}

Router::~Router() {
  peers_.clear();
  if (listenFd_ >= 0)
    ::close(listenFd_);
  if (ownsSocketPath_)
    ::unlink(options_.socketPath.c_str());
}

bool Router::listen() {
  std::string why;
  switch (takeActivatedListener(listenFd_, options_.socketPath, why)) {
  case Activation::Taken:
    return true; // the service manager's socket: its to keep and remove
  case Activation::Unusable:
    complain(why);
    return false;
  case Activation::None:
    break;
  }
  listenFd_ = listenAt(options_.socketPath, why);
  if (listenFd_ < 0) {
    complain(why);
    return false;
  }
  ownsSocketPath_ = true;
  return true;
}

int Router::run() {
  std::signal(SIGPIPE, SIG_IGN);
  signals_ = std::make_unique<SignalDescriptor>(std::initializer_list<int>{SIGTERM, SIGINT, SIGCHLD, SIGHUP});
  tick_ = std::make_unique<PeriodicTimer>(250, false);
  watchListener();
  loop_.watch(signals_->fd(), POLLIN, [this](short) {
    for (int s = signals_->next(); s != 0; s = signals_->next()) {
      if (s == SIGCHLD) {
        reapChildren();
      } else if (s == SIGHUP) {
        std::string summary;
        reload(summary);
      } else
        stopping_ = true;
    }
  });
  loop_.watch(tick_->fd(), POLLIN, [this](short) {
    tick_->drain();
    checkStarts();
    watchListener(); // descriptors may have freed elsewhere
  });
  // One iteration: wait for a socket, a signal or the tick; serve what is ready.
  // The tick runs only while it has something to watch (a device starting, new
  // connections waiting for a descriptor), so an idle router sleeps.
  while (!stopping_) {
    if (needsTick())
      tick_->start();
    else
      tick_->stop();
    loop_.runOnce(-1);
    // Commands that came in during this turn leave for their devices together: one
    // write per device, however many clients sent.
    std::set<int16_t> devices;
    devices.swap(toDispatch_);
    for (int16_t number : devices)
      dispatch(number);
  }
  closeDevices();
  return 0;
}

bool Router::needsTick() const {
  if (listenerPaused_)
    return true;
  for (const auto &[number, device] : devices_)
    if (device.starting || device.retiring())
      return true;
  return false;
}

void Router::watchListener() {
  if (listenerWatched_ || stopping_)
    return;
  listenerWatched_ = true;
  loop_.watch(listenFd_, POLLIN, [this](short) { accept(); });
}

void Router::accept() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED)
        continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The connection stays in the backlog, and the listener stays readable: stop
        // watching it until a descriptor frees (a peer leaves) or the next tick.
        if (!listenerPaused_)
          complain(std::string("out of descriptors, new connections wait: ") + std::strerror(errno));
        listenerPaused_ = true;
        listenerWatched_ = false;
        loop_.unwatch(listenFd_);
      }
      return;
    }
    if (listenerPaused_) {
      listenerPaused_ = false;
      complain("accepting connections again");
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        (cred.uid != ::getuid() && cred.uid != 0)) {
      complain("refused a connection from user " + std::to_string(cred.uid));
      ::close(fd);
      continue;
    }
    uint64_t id = nextPeer_++;
    Peer &peer = peers_[id];
    peer.id = id;
    peer.io = std::make_unique<Connection>(fd);
    watchOutput(peer);
  }
}

void Router::watchOutput(Peer &peer) {
  uint64_t id = peer.id;
  short events = POLLIN | (peer.io->pendingOutput() ? POLLOUT : 0);
  loop_.watch(peer.io->fd(), events, [this, id](short revents) {
    auto it = peers_.find(id);
    if (it == peers_.end())
      return;
    if (revents & POLLOUT) {
      if (!it->second.io->flush()) {
        drop(id);
        return;
      }
      watchOutput(it->second);
    }
    if (revents & (POLLIN | POLLHUP | POLLERR))
      onReadable(id);
  });
}

void Router::onReadable(uint64_t id) {
  auto it = peers_.find(id);
  if (it == peers_.end())
    return;
  bool open = it->second.io->receive();
  for (;;) {
    it = peers_.find(id);
    if (it == peers_.end())
      return;
    Frame frame;
    Decode d = it->second.io->next(frame);
    if (d == Decode::NeedMore)
      break;
    if (d == Decode::Invalid) {
      complain("dropped a connection that sent an invalid frame");
      drop(id);
      return;
    }
    handle(it->second, frame);
  }
  // Each LinkRequest claims the descriptor that came with it; a peer that sends more is
  // not speaking the protocol.
  it = peers_.find(id);
  if (it != peers_.end() && it->second.io->unclaimedDescriptors() > kMaxUnclaimedDescriptors) {
    complain("dropped a connection that sent descriptors no frame claimed");
    drop(id);
    return;
  }
  if (!open)
    drop(id);
}

void Router::send(uint64_t id, const Frame &frame) {
  auto it = peers_.find(id);
  if (it == peers_.end())
    return;
  Peer &peer = it->second;
  if (!peer.io->send(frame) || peer.io->outputSize() > kMaxOutput) {
    drop(id);
    return;
  }
  watchOutput(peer);
}

// Frames by the role of the connection that sent them: a link served here sends its
// device's commands only; any other connection may ask for the QVL.INI path; one that
// has not introduced itself may only say Hello; a client sends commands; a device
// answers them and may unregister. Anything else drops the sender.
void Router::handle(Peer &peer, const Frame &frame) {
  if (peer.retired) {
    // A device asked to close for a restart: what it still answers was failed already;
    // its unregistration is confirmed, and it may then go.
    if (frame.type == FrameType::Unregister) {
      int16_t number = peer.device;
      Frame out;
      out.type = FrameType::Unregistered;
      peer.role = 0;
      peer.device = -1;
      peer.retired = false;
      send(peer.id, out);
      Device &device = devices_[number];
      if (device.retiringPeer == peer.id) {
        device.retiringPeer = 0;
        retired(number);
      }
      return;
    }
    if (frame.type == FrameType::DeviceReply || frame.type == FrameType::Ack)
      return;
  }
  bool handled = peer.link                                 ? handleClient(peer, frame)
                 : frame.type == FrameType::IniPathRequest ? handleAny(peer, frame)
                 : peer.role == 0                          ? handleHello(peer, frame)
                 : peer.role == kRoleClient                ? handleClient(peer, frame)
                                                           : handleDevice(peer, frame);
  if (!handled) {
    complain("dropped a connection that sent a frame out of place");
    drop(peer.id);
  }
}

bool Router::handleAny(Peer &peer, const Frame &) {
  Frame out;
  out.type = FrameType::IniPath;
  out.text = options_.iniPath;
  send(peer.id, out);
  return true;
}

bool Router::handleHello(Peer &peer, const Frame &frame) {
  uint64_t id = peer.id;
  Frame welcome;
  welcome.type = FrameType::Welcome;
  if (frame.type != FrameType::Hello || (frame.flags != kRoleClient && frame.flags != kRoleDevice)) {
    complain("dropped a connection that did not introduce itself");
    drop(id);
    return true;
  }
  if (frame.flags == kRoleClient) {
    peer.role = kRoleClient;
    send(id, welcome);
    return true;
  }
  int16_t number = frame.device;
  if (number < 0) {
    welcome.status = QVL_ROUTE_BAD_ARGUMENT;
    send(id, welcome);
    return true;
  }
  Device &device = devices_[number];
  // While a program closes for a restart, the number is still its own.
  if (device.peer != 0 || device.retiring()) {
    welcome.status = QVL_ROUTE_ALREADY;
    send(id, welcome);
    return true;
  }
  peer.role = kRoleDevice;
  peer.device = number;
  device.peer = id;
  device.takesLinks = (frame.status & kTakesLinks) != 0;
  device.starting = false;
  if (device.pid == 0)
    device.configKnown = false; // registered by itself: how it was started is not ours to know
  send(id, welcome);
  std::deque<Command> restarts;
  restarts.swap(device.restarts);
  for (const Command &c : restarts)
    answer(c, number, 0, "device " + std::to_string(number) + " restarted" +
                             (device.pid > 0 ? ", pid " + std::to_string(device.pid) : std::string()));
  handOver(number);
  return true;
}

bool Router::handleClient(Peer &peer, const Frame &frame) {
  // A link carries its own device's commands and nothing else.
  if (peer.link && (frame.type != FrameType::Send || frame.device != peer.device))
    return false;
  if (frame.type == FrameType::LinkRequest) {
    // The socket comes with the frame; one without is out of place. It waits in the
    // device's queue like a command, so the client's earlier commands run first.
    int fd = -1;
    if (!peer.io->takeDescriptor(fd))
      return false;
    Command command{peer.id, frame.id, QVL_FLAG_REPLY_WANTED, "", true, UniqueFd(fd)};
    // Out of descriptors the socket was lost on the way: the client routes instead.
    if (!command.socket)
      answer(command, frame.device, QVL_ROUTE_NO_LINK, "");
    else if (frame.device < 0 || !isUnixStream(command.socket.get()))
      answer(command, frame.device, QVL_ROUTE_BAD_ARGUMENT, "");
    else
      enqueue(frame.device, std::move(command));
    return true;
  }
  if (frame.type == FrameType::Restart) {
    restartRequest(peer, frame);
    return true;
  }
  if (frame.type == FrameType::Reload) {
    Command command{peer.id, frame.id, QVL_FLAG_REPLY_WANTED, "", false, UniqueFd()};
    std::string text;
    bool ok = reload(text);
    answer(command, frame.device, ok ? 0 : QVL_ROUTE_BAD_ARGUMENT, text);
    return true;
  }
  if (frame.type != FrameType::Send)
    return false;
  Command command{peer.id, frame.id, frame.flags, frame.text, false, UniqueFd()};
  if (frame.device < 0)
    answer(command, frame.device, QVL_ROUTE_BAD_ARGUMENT, "");
  else
    enqueue(frame.device, std::move(command));
  return true;
}

bool Router::handleDevice(Peer &peer, const Frame &frame) {
  int16_t number = peer.device;
  Device &device = devices_[number];
  switch (frame.type) {
  // The device runs its commands in the order they were handed: a reply or an ack
  // belongs to the first; one for any other token is ignored.
  case FrameType::DeviceReply:
    if (!device.handed.empty() && frame.id == device.handed.front().token && !device.handed.front().replied &&
        !device.handed.front().command.linkRequest) {
      device.handed.front().replied = true;
      answer(device.handed.front().command, number, 0, frame.text, frame.flags);
    }
    return true;
  case FrameType::Ack:
    // The ack of a Link: the device reads the link from now on, which the client learns.
    if (!device.handed.empty() && frame.id == device.handed.front().token) {
      if (device.handed.front().command.linkRequest)
        answer(device.handed.front().command, number, frame.status == 0 ? 0 : QVL_ROUTE_NO_LINK, "");
      else if (!device.handed.front().replied)
        answer(device.handed.front().command, number, QVL_ROUTE_NO_REPLY, "");
      device.handed.pop_front();
      started(device);
      handOver(number);
    }
    return true;
  case FrameType::Unregister: {
    Frame out;
    out.type = FrameType::Unregistered;
    peer.role = 0;
    peer.device = -1;
    device.peer = 0;
    failAll(number, QVL_ROUTE_DEVICE_LOST);
    send(peer.id, out);
    return true;
  }
  default:
    return false;
  }
}

void Router::drop(uint64_t id) {
  auto it = peers_.find(id);
  if (it == peers_.end())
    return;
  loop_.unwatch(it->second.io->fd());
  int16_t number = it->second.device;
  uint16_t role = it->second.role;
  peers_.erase(it);
  watchListener(); // a descriptor is free for a waiting connection
  if (role == kRoleDevice) {
    Device &device = devices_[number];
    if (device.peer == id) {
      device.peer = 0;
      failAll(number, QVL_ROUTE_DEVICE_LOST);
    } else if (device.retiringPeer == id) {
      device.retiringPeer = 0;
      retired(number);
    }
  } else if (role == kRoleClient) {
    // The commands still run (some want no reply); their replies have nobody to go to.
    for (auto &[n, device] : devices_) {
      for (Handed &h : device.handed)
        if (h.command.client == id)
          h.command.client = 0;
      for (Command &c : device.queue)
        if (c.client == id)
          c.client = 0;
      for (Command &c : device.restarts)
        if (c.client == id)
          c.client = 0;
      device.queuedBy.erase(id); // its commands count towards the device's bound only
    }
  }
}

void Router::enqueue(int16_t number, Command command) {
  Device &device = devices_[number];
  uint32_t &mine = device.queuedBy[command.client];
  if (mine >= kQueuedPerClient || device.waiting() >= kQueuedPerDevice) {
    if (mine == 0)
      device.queuedBy.erase(command.client);
    if (!device.overflowing)
      complain("device " + std::to_string(number) + ": queue full, commands refused (" +
               std::to_string(device.waiting()) + " waiting)");
    device.overflowing = true;
    answer(command, number, QVL_ROUTE_QUEUE_FULL, ""); // a command without reply is dropped
    return;
  }
  ++mine;
  device.queue.push_back(std::move(command));
  if (device.peer != 0)
    handOver(number);
  else if (!device.starting && !stopping_ && !device.retiring())
    startDevice(number); // a program closing for a restart is followed once it has gone
}

// Hands the device what is queued, up to kHandedPerDevice at once, in queue order: it
// finds the next command on its connection as soon as it has acked one, without a turn
// through the router in between.
void Router::dispatch(int16_t number) {
  Device &device = devices_[number];
  if (device.peer == 0 || device.queue.empty() || device.handed.size() >= kHandedPerDevice)
    return;
  auto it = peers_.find(device.peer);
  if (it == peers_.end())
    return;
  Connection &io = *it->second.io;
  bool first = device.handed.empty();
  while (!device.queue.empty() && device.handed.size() < kHandedPerDevice) {
    Handed h{std::move(device.queue.front()), nextToken_++};
    device.queue.pop_front();
    if (h.token == 0)
      h.token = nextToken_++;
    Frame out;
    out.id = h.token;
    if (h.command.linkRequest && !device.takesLinks) {
      // Everything queued before it has been handed: the link's commands, read here
      // from now on, come after them.
      leftQueue(device, h.command.client);
      adopt(std::move(h.command.socket), number);
      answer(h.command, number, 0, "");
      continue;
    }
    if (h.command.linkRequest) {
      out.type = FrameType::Link;
      io.queue(out, h.command.socket.release());
    } else {
      out.type = FrameType::Command;
      out.flags = h.command.flags;
      out.text = h.command.text;
      io.queue(out);
    }
    device.handed.push_back(std::move(h));
  }
  if (device.queue.empty())
    device.overflowing = false;
  if (first)
    started(device);
  // One write for everything handed now; a connection that fails is dropped, which
  // fails the handed commands with the rest.
  if (!io.flush() || io.outputSize() > kMaxOutput) {
    drop(device.peer);
    return;
  }
  watchOutput(it->second);
}

void Router::handOver(int16_t number) {
  // A device with nothing in hand gets its next command at once (it is the one it runs);
  // a busy one gets what came in during this turn together at its end.
  if (devices_[number].handed.empty())
    dispatch(number);
  else
    toDispatch_.insert(number);
}

void Router::started(Device &device) {
  if (!device.handed.empty())
    leftQueue(device, device.handed.front().command.client);
}

void Router::leftQueue(Device &device, uint64_t client) {
  if (auto it = device.queuedBy.find(client); it != device.queuedBy.end() && --it->second == 0)
    device.queuedBy.erase(it);
}

void Router::adopt(UniqueFd socket, int16_t device) {
  uint64_t id = nextPeer_++;
  Peer &peer = peers_[id];
  peer.id = id;
  peer.io = std::make_unique<Connection>(socket.release());
  peer.role = kRoleClient;
  peer.link = true;
  peer.device = device;
  watchOutput(peer);
}

void Router::answer(const Command &command, int16_t number, int16_t status, const std::string &text,
                    uint16_t flags) {
  if (command.client == 0)
    return;
  if (!(command.flags & QVL_FLAG_REPLY_WANTED)) {
    // On a link every command's end is answered, so that the client knows how many wait.
    auto it = peers_.find(command.client);
    if (it != peers_.end() && it->second.link) {
      Frame done;
      done.type = FrameType::Ack;
      done.id = command.sequence;
      send(command.client, done);
    }
    return;
  }
  Frame out;
  out.type = FrameType::Reply;
  out.id = command.sequence;
  out.device = number;
  out.flags = flags;
  out.status = status;
  out.text = text;
  send(command.client, out);
}

void Router::failAll(int16_t number, int16_t status) {
  Device &device = devices_[number];
  std::deque<Handed> handed;
  handed.swap(device.handed);
  std::deque<Command> queue;
  queue.swap(device.queue);
  device.queuedBy.clear();
  device.overflowing = false;
  for (const Handed &h : handed)
    answer(h.command, number, status, "");
  for (const Command &c : queue)
    answer(c, number, status, "");
  // Restart requests waiting for the program to register learn that it did not.
  std::deque<Command> restarts;
  restarts.swap(device.restarts);
  for (const Command &c : restarts)
    answer(c, number, status, "");
}

bool Router::reload(std::string &text) {
  IniRead read = readForReload(options_.iniPath);
  if (!read.ok) {
    text = read.why + "; the configuration stays as it was";
    complain("QVL.INI not reloaded: " + text);
    return false;
  }
  std::string restarted, stopped;
  for (auto &[number, device] : devices_) {
    if (!(device.running() || device.starting) || !device.configKnown)
      continue;
    DeviceConfig now = deviceConfig(read.ini, options_.iniPath, number);
    if (now.present == device.configPresent && now.text == device.config)
      continue;
    bool gone = device.configPresent && !now.present;
    (gone ? stopped : restarted) += " " + std::to_string(number);
    retire(number, gone ? "its section is gone from QVL.INI: stopped"
                        : "its configuration changed: restarted on its next command");
  }
  text = "QVL.INI reloaded";
  if (!restarted.empty())
    text += "; restarted:" + restarted;
  if (!stopped.empty())
    text += "; stopped:" + stopped;
  if (restarted.empty() && stopped.empty())
    text += "; no running device changed";
  complain(text);
  return true;
}

void Router::retire(int16_t number, const std::string &why) {
  Device &device = devices_[number];
  complain("device " + std::to_string(number) + ": " + why);
  // Everything it was given or waits for it is failed now, as when a device ends.
  failAll(number, QVL_ROUTE_DEVICE_LOST);
  device.retiringSince = monotonicMs();
  device.configKnown = false;
  if (device.pid != 0) {
    device.retiringPid = device.pid;
    device.pid = 0;
    if (device.starting)
      ::kill(device.retiringPid, SIGTERM); // it has not registered: nothing to close
  }
  device.starting = false;
  if (device.peer != 0) {
    uint64_t id = device.peer;
    device.peer = 0;
    device.takesLinks = false;
    auto it = peers_.find(id);
    if (it != peers_.end()) {
      it->second.retired = true;
      device.retiringPeer = id;
      Frame close;
      close.type = FrameType::Close;
      send(id, close); // it closes its links, as when it ends
    }
  }
}

void Router::retired(int16_t number) {
  Device &device = devices_[number];
  if (device.retiring() || device.running() || device.starting || stopping_)
    return;
  if (!device.queue.empty() || !device.restarts.empty())
    startDevice(number);
}

void Router::restartRequest(Peer &peer, const Frame &frame) {
  int16_t number = frame.device;
  Command command{peer.id, frame.id, QVL_FLAG_REPLY_WANTED, "", false, UniqueFd()};
  if (number < 0) {
    answer(command, number, QVL_ROUTE_BAD_ARGUMENT, "");
    return;
  }
  IniRead read = readForReload(options_.iniPath);
  if (!read.ok) {
    answer(command, number, QVL_ROUTE_BAD_ARGUMENT, read.why + "; nothing restarted");
    return;
  }
  if (!deviceConfig(read.ini, options_.iniPath, number).present) {
    answer(command, number, QVL_ROUTE_BAD_ARGUMENT,
           "device " + std::to_string(number) + " is not in " + options_.iniPath + " (no [Device" +
               std::to_string(number) + "])");
    return;
  }
  Device &device = devices_[number];
  if (device.running() || device.starting)
    retire(number, "restart requested");
  device.restarts.push_back(std::move(command));
  if (!device.retiring())
    startDevice(number); // else once the old program has gone
}

void Router::startDevice(int16_t number) {
  Device &device = devices_[number];
  // Without QVL.INI the defaults hold; a file that is there but cannot be read (out of
  // descriptors, no permission) must not start the wrong program.
  std::optional<IniFile> read = IniFile::tryLoad(options_.iniPath);
  if (!read && errno != ENOENT) {
    complain("cannot start device " + std::to_string(number) + ": cannot read " + options_.iniPath + ": " +
             std::strerror(errno));
    failAll(number, QVL_ROUTE_DEVICE_START);
    return;
  }
  IniFile ini = read ? std::move(*read) : IniFile{};
  DeviceConfig config = deviceConfig(ini, options_.iniPath, number);
  device.configKnown = true;
  device.configPresent = config.present;
  device.config = std::move(config.text);
  std::string section = "Device" + std::to_string(number);
  std::string program = ini.getString(section, "Program", "serqvl", 260);
  bool trace = ini.getInt(section, "Trace", 0) == 1;
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    std::string beside = options_.programDir + "/" + program;
    if (::access(beside.c_str(), X_OK) == 0)
      path = beside;
  } else if (program[0] != '/') {
    path = (std::filesystem::path(options_.iniPath).parent_path() / program).string();
  }
  std::string numberText = std::to_string(number);
  std::vector<char *> argv{const_cast<char *>(path.c_str()), const_cast<char *>("QVLROUTE"),
                           const_cast<char *>(numberText.c_str())};
  if (trace)
    argv.push_back(const_cast<char *>("TRACE"));
  argv.push_back(nullptr);

  std::vector<std::string> env;
  for (char **e = environ; *e; ++e)
    if (std::strncmp(*e, "QVL_ROUTER=", 11) != 0 && std::strncmp(*e, "QVL_INI=", 8) != 0)
      env.emplace_back(*e);
  env.push_back("QVL_ROUTER=" + options_.socketPath);
  env.push_back("QVL_INI=" + options_.iniPath);
  std::vector<char *> envp;
  for (std::string &s : env)
    envp.push_back(s.data());
  envp.push_back(nullptr);

  // The child must not inherit our blocked signals (SIGTERM would never reach it).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = program.find('/') == std::string::npos && path == program
               ? ::posix_spawnp(&pid, path.c_str(), nullptr, &attr, argv.data(), envp.data())
               : ::posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    complain("cannot start " + path + " for device " + numberText + ": " + std::strerror(rc));
    failAll(number, QVL_ROUTE_DEVICE_START);
    return;
  }
  children_[pid] = number;
  device.pid = pid;
  device.starting = true;
  device.startedAt = monotonicMs();
}

void Router::reapChildren() {
  for (;;) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid <= 0)
      return;
    auto it = children_.find(pid);
    if (it == children_.end())
      continue;
    int16_t number = it->second;
    children_.erase(it);
    Device &device = devices_[number];
    if (device.retiringPid == pid) {
      device.retiringPid = 0;
      retired(number);
      continue;
    }
    if (device.pid != pid)
      continue;
    device.pid = 0;
    if (device.starting) {
      device.starting = false;
      complain("device " + std::to_string(number) + " ended before it registered");
      failAll(number, QVL_ROUTE_DEVICE_START);
    }
  }
}

void Router::checkStarts() {
  uint32_t now = monotonicMs();
  for (auto &[number, device] : devices_) {
    if (device.starting && now - device.startedAt > options_.startBudgetMs) {
      complain("device " + std::to_string(number) + " did not register in time");
      device.starting = false;
      if (device.pid > 0)
        ::kill(device.pid, SIGKILL);
      failAll(number, QVL_ROUTE_DEVICE_START);
    }
    if (device.retiring() && now - device.retiringSince > kCloseBudgetMs) {
      complain("device " + std::to_string(number) + " did not close in time for its restart");
      device.retiringSince = now;
      if (device.retiringPid > 0)
        ::kill(device.retiringPid, SIGKILL); // reaped as it ends
      if (device.retiringPeer != 0)
        drop(device.retiringPeer);
    }
  }
}

void Router::closeDevices() {
  loop_.unwatch(listenFd_);
  listenerWatched_ = false;
  Frame close;
  close.type = FrameType::Close;
  for (auto &[number, device] : devices_) {
    if (device.peer != 0)
      send(device.peer, close);
    failAll(number, QVL_ROUTE_DEVICE_LOST);
  }
  // Wait for the devices to shut their channels down and go, within a budget.
  uint32_t start = monotonicMs();
  auto anyLeft = [this] {
    for (auto &[n, d] : devices_)
      if (d.peer != 0)
        return true;
    return !children_.empty();
  };
  while (anyLeft() && monotonicMs() - start < kCloseBudgetMs) {
    loop_.runOnce(100);
    reapChildren();
  }
  for (auto &[pid, number] : children_)
    ::kill(pid, SIGKILL);
  for (auto &[pid, number] : children_)
    ::waitpid(pid, nullptr, 0);
  children_.clear();
}

} // namespace qvl::route
