// The two ends a process can hold towards the router: a device link (the process is a
// QVL device) and a client link (the process sends commands). Both speak the frames of
// protocol.h over one connection each.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "router/connection.h"

namespace qvl::route {

class DeviceLink {
public:
  // Connects and registers the device; a QVL_ROUTE_* code.
  int16_t open(const std::string &socketPath, int16_t device);
  int16_t close();
  int fd() const { return io_ ? io_->fd() : -1; }

  // The next command that arrived: 0 with flags and token, QVL_ROUTE_NOT_READY,
  // QVL_ROUTE_CLOSE_REQUESTED or QVL_ROUTE_CONNECTION_LOST. Never blocks.
  int16_t next(uint16_t &flags, uint32_t &token);
  bool holds(uint32_t token) const { return commands_.count(token) != 0; }
  int16_t command(uint32_t token, char *buffer, uint16_t size) const;
  // outcome: the command's outcome code (0..32767) sent with the reply; negative: none.
  int16_t reply(uint32_t token, const char *text, int16_t outcome = -1);
  int16_t ack(uint32_t token);

private:
  bool pump(); // reads what arrived; false when the connection broke
  std::unique_ptr<Connection> io_;
  int16_t device_ = -1;
  std::deque<std::pair<uint16_t, uint32_t>> waiting_;
  std::map<uint32_t, std::string> commands_;
  bool closeRequested_ = false;
  bool broken_ = false;
};

class ClientLink {
public:
  int16_t open(const std::string &socketPath);
  int fd() const { return io_ ? io_->fd() : -1; }
  int16_t send(int16_t device, const char *command, bool replyWanted);
  // The oldest reply: 0 (or the router's code for the command) with its device, text
  // and the device's outcome (-1 when the reply carried none); QVL_ROUTE_NOT_READY when
  // none has arrived.
  int16_t take(int16_t &device, std::string &text, int16_t &outcome);
  int16_t abort(int16_t device);
  int16_t wait(int32_t timeoutMs);

private:
  bool pump();
  std::unique_ptr<Connection> io_;
  uint32_t nextSequence_ = 1;
  std::map<uint32_t, int16_t> expected_; // sequence → device, replies still to come
  std::deque<Frame> arrived_;
  bool broken_ = false;
};

// Asks the router at socketPath for its QVL.INI path; empty when it does not answer.
std::string askIniPath(const std::string &socketPath);

} // namespace qvl::route
