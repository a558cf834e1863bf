// The bridge's one connection to the router: a command and its reply with the outcome,
// the connection opened again after the router went away.
#pragma once

#include <cstdint>
#include <string>

namespace qvl::mqtt {

struct RouterReply {
  int16_t router = 0;   // the router's code (QVL_ROUTE_*); 0 when the device replied
  std::string text;     // the device's reply
  int32_t outcome = -1; // the device's outcome; -1 when unknown
};

class RouterSession {
public:
  ~RouterSession();
  // Sends one command line to a device and waits up to timeoutMs for its reply. A
  // time-out answers QVL_ROUTE_NOT_READY; a broken connection is closed and opened again
  // by the next call.
  RouterReply ask(int16_t device, const std::string &line, int32_t timeoutMs);
  bool open() const { return open_; }

private:
  void close();
  uint16_t handle_ = 0;
  bool open_ = false;
};

} // namespace qvl::mqtt
