// A framed connection over a non-blocking Unix stream socket: bytes read are buffered
// until whole frames can be taken, frames sent are buffered until the socket takes them.
// A frame may carry a descriptor (SCM_RIGHTS): it leaves with the frame's first byte,
// and descriptors that arrive wait, in order, until a frame claims them.
#pragma once

#include <deque>
#include <string>
#include <utility>

#include "router/protocol.h"

namespace qvl::route {

class Connection {
public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  int fd() const { return fd_; }

  // Reads what the socket holds. false: the peer closed, the socket failed, or the peer
  // sent more descriptors than any frame could claim.
  bool receive();
  // The next whole frame, if one has arrived.
  Decode next(Frame &frame);

  // Queues a frame and writes as much as the socket takes; false when the frame cannot
  // be encoded or the socket failed.
  bool send(const Frame &frame);
  // Queues a frame without writing it (it leaves with the next send or flush).
  bool queue(const Frame &frame) { return encode(frame, out_); }
  // Queues a frame that carries the descriptor fd, which the connection now owns (it is
  // closed once sent, or with the connection). false when the frame cannot be encoded
  // (fd is closed then too).
  bool queue(const Frame &frame, int fd);
  // The oldest descriptor that arrived and no frame claimed yet, which the caller now
  // owns (-1: one was sent but lost on the way); false when none waits.
  bool takeDescriptor(int &fd);
  size_t unclaimedDescriptors() const { return fdsIn_.size(); }
  // Writes buffered bytes; false when the socket failed.
  bool flush();
  bool pendingOutput() const { return !out_.empty(); }
  size_t outputSize() const { return out_.size(); }

  // Reads what arrived and hands every whole frame to onFrame. false when the peer
  // closed, the socket failed or a frame was invalid.
  template <typename OnFrame> bool pumpFrames(OnFrame onFrame) {
    bool open = receive();
    return takeFrames(onFrame) && open;
  }
  // Hands every whole frame already read to onFrame. false when a frame was invalid.
  template <typename OnFrame> bool takeFrames(OnFrame onFrame) {
    Frame frame;
    for (;;) {
      Decode d = next(frame);
      if (d == Decode::NeedMore)
        return true;
      if (d == Decode::Invalid)
        return false;
      onFrame(frame);
    }
  }

  // Blocks until every buffered byte is written or timeoutMs passes.
  bool flushBlocking(int timeoutMs);
  // Blocks until a frame arrives or timeoutMs passes; false on time-out or failure.
  bool receiveFrame(Frame &frame, int timeoutMs);

private:
  int fd_;
  std::string in_;
  size_t inAt_ = 0; // what is before this in in_ has been taken as frames
  std::string out_;
  std::deque<int> fdsIn_;                      // arrived, not yet claimed
  std::deque<std::pair<size_t, int>> fdsOut_;  // offset in out_ of the frame that carries it
};

// Connects to the router socket at path; -1 on failure (errno set: EPERM when the
// process listening there runs as neither this user nor root).
int connectTo(const std::string &path);

// Socket path from QVL_ROUTER, else $XDG_RUNTIME_DIR/qvl/router.sock, else
// /tmp/qvl-<uid>/router.sock.
std::string defaultSocketPath();
// QVL.INI path from QVL_INI, else $XDG_CONFIG_HOME/qvl/QVL.INI, else ~/.config/qvl/QVL.INI.
std::string defaultIniPath();

} // namespace qvl::route
