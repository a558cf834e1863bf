// The driver daemon's socket side: accepts any number of clients on a Unix stream socket,
// refuses peers it does not allow, and hands each complete request frame to the driver,
// one at a time, on the loop's thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "ieeedrv/driver.h"
#include "platform/event_loop.h"

namespace qvl::gpib {

struct ServerOptions {
  std::string socketPath;
  // A group whose members may connect too (socket mode 0660); none: owner only (0600).
  std::optional<gid_t> group;
  // One line per request on standard error: the packet and the status it got.
  bool trace = false;
};

// Frames of one connection: bytes in, complete replies out. Shared with the fuzz target.
class FrameHandler {
public:
  static constexpr size_t kMaxQueuedReplies = 256 * 1024;
  explicit FrameHandler(Driver &driver, bool trace = false) : driver_(driver), trace_(trace) {}
  // Consumes bytes; appends reply frames to `replies`, stopping while they exceed
  // kMaxQueuedReplies (feed nothing later to go on). False once the stream must be
  // closed (a refused frame; its reply is appended first).
  bool feed(std::span<const uint8_t> bytes, std::vector<uint8_t> &replies);

private:
  void traceRequest(uint32_t code, std::span<const uint8_t> input, const IoctlResult &r) const;
  Driver &driver_;
  bool trace_;
  std::vector<uint8_t> pending_;
  std::vector<uint8_t> output_;
};

class Server {
public:
  Server(Driver &driver, ServerOptions options);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Creates the socket (replacing a stale one, refusing when another daemon answers on it).
  bool listen(std::string &error);
  // One loop iteration: wait up to timeoutMs, then serve what is ready.
  void runOnce(int timeoutMs);
  EventLoop &loop() { return loop_; }
  size_t clientCount() const { return clients_.size(); }

private:
  struct Client {
    Client(Driver &d, bool trace) : frames(d, trace) {}
    FrameHandler frames;
    std::vector<uint8_t> out;
    bool closing = false;
  };
  void accept();
  bool allowed(int fd) const;
  void readable(int fd);
  void writable(int fd);
  void watchClient(int fd);
  void drop(int fd);

  Driver &driver_;
  ServerOptions options_;
  EventLoop loop_;
  int listenFd_ = -1;
  std::map<int, Client> clients_;
};

} // namespace qvl::gpib
