// The device's end: one connection to the router, which hands over commands, and the
// links clients were handed to this device through it (docs/router-protocol.md). Every
// command taken, from either, waits in one queue and is handed out one at a time, in
// the order taken; a link is read only once everything the router handed before it
// has been handed out.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "platform/unique_fd.h"
#include "router/connection.h"

namespace qvl::route {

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
    std::unique_ptr<Connection> io;
    size_t waiting = 0;    // its commands taken and not acked
    bool reading = true;   // false once it closed, broke or sent garbage
    bool writable = true;  // false once its replies can no longer go
    uint32_t watched = 0;  // the events it is watched for
  };

  // Takes the frames the router sent (read: reads the socket first).
  void pumpRouter(bool read);
  void pumpLink(uint64_t id, LinkPeer &link);
  // Takes a command (or a Link) that came from source: it runs in the order taken.
  Taken &take(uint64_t source, Frame &frame);
  // Writes what waits for the link; never drops it (retire does, when it is safe).
  void flushLink(LinkPeer &link);
  // Reads a link from now on (the router handed it in its turn).
  void accept(UniqueFd socket);
  void watch(int fd, uint32_t events, uint32_t &watched);
  // Drops a link that neither has commands waiting nor can be read.
  void retire(uint64_t id);
  // Answers a command on its link: a Reply, or an Ack when none is wanted.
  void answer(uint64_t source, uint32_t id, uint16_t flags, int16_t status, const std::string &text,
              uint16_t outcomeFlags);
  size_t waiting() const { return order_.size(); }

  UniqueFd events_;
  std::unique_ptr<Connection> router_;
  int16_t device_ = -1;
  std::deque<uint32_t> order_;           // tokens taken and not handed out, in order
  std::map<uint32_t, Taken> commands_;   // by this process's token
  std::map<uint64_t, LinkPeer> links_;
  uint64_t nextLink_ = 1;
  bool closeRequested_ = false;
  bool overflowing_ = false; // refused commands since the queue last emptied
  bool broken_ = false;
};

} // namespace qvl::route
