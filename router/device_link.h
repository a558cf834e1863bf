// The device's end: one connection to the router, which hands over commands, and the
// links clients were handed to this device through it (docs/router-protocol.md). Each
// source (the router's hand-over, each link) keeps the commands taken from it in the
// order taken; the sources are served in turn, a few commands each, so that one busy
// client delays another by a few commands at most. A link is read only once everything
// the router handed before it has been handed out, and a link whose answers wait for
// its client to read is not served until they have left.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "platform/unique_fd.h"
#include "router/connection.h"

namespace qvl::route {

// The most commands one source hands out in a row while another has some waiting.
constexpr size_t kCommandsPerTurn = 4;

class DeviceLink {
public:
  DeviceLink();
  ~DeviceLink();
  DeviceLink(const DeviceLink &) = delete;
  DeviceLink &operator=(const DeviceLink &) = delete;

  // Connects and registers the device; a QVL_ROUTE_* code.
  int16_t open(const std::string &socketPath, int16_t device);
  // Unregisters and closes every link: commands taken and not begun are not run.
  int16_t close();
  // Readable when the router or a link has something for the device (or a link can take
  // the rest of a reply).
  int fd() const { return events_.get(); }

  // The next command: 0 with flags and token, QVL_ROUTE_NOT_READY,
  // QVL_ROUTE_CLOSE_REQUESTED or QVL_ROUTE_CONNECTION_LOST. Never blocks.
  int16_t next(uint16_t &flags, uint32_t &token);
  bool holds(uint32_t token) const { return commands_.count(token) != 0; }
  int16_t command(uint32_t token, char *buffer, uint16_t size) const;
  // outcome: the command's outcome code (0..32767) sent with the reply; negative: none.
  int16_t reply(uint32_t token, const char *text, int16_t outcome = -1);
  int16_t ack(uint32_t token);

private:
  static constexpr uint64_t kRouter = 0; // the source of what the router hands over

  struct Taken {
    uint64_t source;  // kRouter or a link
    uint32_t id;      // the router's token, or the client's sequence on a link
    uint16_t flags;
    std::string text;
    bool link = false; // a Link from the router: socket is to be read from its turn on
    UniqueFd socket;
    bool replied = false;
  };
  struct LinkPeer {
    uint64_t id = 0;
    std::unique_ptr<Connection> io;
    std::deque<uint32_t> queue; // its commands taken and not handed out, in order
    size_t waiting = 0;    // its commands taken and not acked
    bool open = true;      // false once no more bytes come (closed, broke, bad descriptors)
    bool reading = true;   // false once it sent garbage, or ended and all it sent is taken
    bool writable = true;  // false once its answers can no longer go
    bool stalled = false;  // not read for the bounds while its answers wait
    uint32_t watched = 0;  // the events it is watched for
  };

  // Takes the frames the router sent (read: reads the socket first).
  void pumpRouter(bool read);
  void pumpLink(LinkPeer &link);
  // Takes a command (or a Link) that came from source: it waits in source's queue.
  Taken &take(uint64_t source, Frame &frame);
  std::deque<uint32_t> *queueOf(uint64_t source);
  // The next command in turn; false when none may be handed out now.
  bool nextInTurn(uint32_t &token);
  // Answers wait in the link's buffer because its client does not read them.
  static bool held(const LinkPeer &link) { return link.writable && link.io->pendingOutput(); }
  // The link has as many commands waiting as it (or the device) may have: more are refused.
  bool full(const LinkPeer &link) const;
  // Held, with as many commands waiting as the link (or the device) may have: it is not
  // read until its answers have left, or the device has room again.
  bool stalled(const LinkPeer &link) const;
  // Writes what waits for the link; never drops it (retire does, when it is safe).
  void flushLink(LinkPeer &link);
  // Watches the link for what it may do now: be read, take what waits for it.
  void rewatch(LinkPeer &link);
  // Reads a link from now on (the router handed it in its turn).
  void accept(UniqueFd socket);
  void watch(int fd, uint64_t id, uint32_t events, uint32_t &watched);
  // Drops a link that neither has commands waiting nor can be read.
  void retire(uint64_t id);
  // Answers a command on its link: a Reply, or an Ack when none is wanted.
  void answer(uint64_t source, uint32_t id, uint16_t flags, int16_t status, const std::string &text,
              uint16_t outcomeFlags);
  size_t waiting() const { return queued_; }

  UniqueFd events_;
  std::unique_ptr<Connection> router_;
  int16_t device_ = -1;
  std::deque<uint32_t> routerQueue_;     // the router's tokens taken and not handed out
  std::deque<uint64_t> turns_;           // sources with commands waiting; the first is served
  size_t inTurn_ = 0;                    // commands the first has handed out in its turn
  size_t queued_ = 0;                    // commands (and Links) taken and not handed out
  std::map<uint32_t, Taken> commands_;   // by this process's token
  std::map<uint64_t, LinkPeer> links_;
  uint64_t nextLink_ = 1;
  bool closeRequested_ = false;
  bool overflowing_ = false; // refused commands since the queue last emptied
  bool stalls_ = false;      // some link is stalled
  bool broken_ = false;
};

} // namespace qvl::route
