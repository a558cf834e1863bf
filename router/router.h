// The command router: accepts clients and devices on one Unix socket, starts device
// programs on demand, queues commands per device, hands one at a time to the device
// and routes each reply to the client that asked. Whatever one peer does (vanish,
// crash, send garbage) costs only that peer's own commands.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/event_loop.h"
#include "platform/unique_fd.h"
#include "router/connection.h"

namespace qvl::route {

// The most commands handed to a device at once. It runs them one at a time, in order;
// the first is the one it runs, the others wait on its connection and count towards the
// bounds above as waiting.
constexpr size_t kHandedPerDevice = 32;

struct RouterOptions {
  std::string socketPath;
  std::string iniPath;     // absolute
  std::string programDir;  // where the default device program lives
  uint32_t startBudgetMs = 10000; // a started device must register within this
};

class Router {
public:
  explicit Router(RouterOptions options);
  ~Router();

  // Takes the socket a service manager handed over (socket activation), else creates
  // the socket (0600) in a directory only this user can change (made 0700 when
  // missing). false with the reason on standard error when that fails.
  bool listen();
  // Serves until SIGTERM or SIGINT, then closes every device and returns 0. SIGHUP
  // reloads QVL.INI (reload()).
  int run();

private:
  struct Peer {
    uint64_t id;
    std::unique_ptr<Connection> io;
    uint16_t role = 0; // 0 until Hello
    int16_t device = -1; // a device's number; for a link, the device it serves
    bool link = false; // a client's link served here: each command's end is answered
    bool retired = false; // a device asked to close for a restart: its frames no longer count
  };
  struct Command {
    uint64_t client; // 0 when the client has gone
    uint32_t sequence;
    uint16_t flags;
    std::string text;
    bool linkRequest = false;
    UniqueFd socket; // a LinkRequest's socket until it is handed on
  };
  struct Handed {
    Command command;
    uint32_t token;
    bool replied = false;
  };
  struct Device {
    uint64_t peer = 0;     // registered connection, 0 when none
    bool takesLinks = false;
    pid_t pid = 0;         // program we started and have not reaped
    bool starting = false; // started, not yet registered
    uint32_t startedAt = 0;
    std::deque<Command> queue;
    std::map<uint64_t, uint32_t> queuedBy; // commands waiting per client still connected
    bool overflowing = false;              // refused commands since the queue last emptied
    std::deque<Handed> handed; // in the order the device runs them
    // The configuration its program was started with (unknown for one that registered
    // by itself), to tell at a reload whether it changed.
    bool configKnown = false;
    std::string config;
    bool configPresent = false;
    // A program asked to close for a restart, until it has gone: the next one starts
    // only then (it may hold the same ports).
    pid_t retiringPid = 0;
    uint64_t retiringPeer = 0;
    uint32_t retiringSince = 0;
    // Restart requests answered once the new program has registered (or failed).
    std::deque<Command> restarts;
    bool retiring() const { return retiringPid != 0 || retiringPeer != 0; }
    bool running() const { return peer != 0 || pid != 0; }
    // Commands waiting for the device: queued here or handed behind the first.
    size_t waiting() const { return queue.size() + (handed.empty() ? 0 : handed.size() - 1); }
  };

  void accept();
  // Watches the listening socket again unless it is watched (or the router stops).
  void watchListener();
  void onReadable(uint64_t peer);
  void handle(Peer &peer, const Frame &frame);
  // Each handles the frames of its role: true when the frame belongs there.
  bool handleAny(Peer &peer, const Frame &frame);
  bool handleHello(Peer &peer, const Frame &frame);
  bool handleClient(Peer &peer, const Frame &frame);
  bool handleDevice(Peer &peer, const Frame &frame);
  void drop(uint64_t peer);
  void send(uint64_t peer, const Frame &frame);
  void watchOutput(Peer &peer);

  void enqueue(int16_t device, Command command);
  void dispatch(int16_t device);
  // Hands the device its next commands now when it has none in hand, else at the end
  // of the loop's turn, together with whatever else comes in for it meanwhile.
  void handOver(int16_t device);
  // The first handed command is now the one the device runs: it stops counting as
  // waiting for its client.
  void started(Device &device);
  // A command of client no longer waits for the device.
  void leftQueue(Device &device, uint64_t client);
  // Serves a link here, as a client connection, for a device that takes none.
  void adopt(UniqueFd socket, int16_t device);
  // Sends the reply of a command to its client; flags travel as the device sent them
  // (the outcome it reported), 0 for the router's own answers.
  void answer(const Command &command, int16_t device, int16_t status, const std::string &text,
              uint16_t flags = 0);
  void failAll(int16_t device, int16_t status);
  // Reads QVL.INI again and restarts every running device whose configuration changed
  // (its [Device<n>], the [SERQVL.<type>] of its modules and their definition files);
  // one whose section is gone is stopped. A file that cannot be read, or has a line the
  // reader would skip, changes nothing. The summary, or false with why.
  bool reload(std::string &text);
  // Asks the device's program to close and fails its commands with DeviceLost; the next
  // command (or a restart request) starts it again once the program has gone.
  void retire(int16_t device, const std::string &why);
  // The retiring program has gone: starts the next one when something waits for it.
  void retired(int16_t device);
  void restartRequest(Peer &peer, const Frame &frame);
  void startDevice(int16_t device);
  void reapChildren();
  void checkStarts();
  void closeDevices();
  // A device is starting (its budget runs) or new connections wait for a descriptor.
  bool needsTick() const;

  RouterOptions options_;
  EventLoop loop_;
  int listenFd_ = -1;
  bool ownsSocketPath_ = false; // the socket file is ours to remove
  uint64_t nextPeer_ = 1;
  uint32_t nextToken_ = 1;
  bool stopping_ = false;
  bool listenerWatched_ = false;
  bool listenerPaused_ = false; // accept ran out of descriptors
  std::map<uint64_t, Peer> peers_;
  std::map<int16_t, Device> devices_;
  std::map<pid_t, int16_t> children_;
  std::set<int16_t> toDispatch_; // devices with commands to hand at the end of this turn
  std::unique_ptr<SignalDescriptor> signals_;
  std::unique_ptr<PeriodicTimer> tick_;
};

} // namespace qvl::route
