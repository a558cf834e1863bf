// One libqvlroute client handle, opened on first use and opened again after the router
// or the connection to it was lost: one command out, its reply (or the code that ended
// it) back. A session owns one, so that each device's commands wait only for that
// device.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "client/status.h"

namespace qvl::client {

struct Exchange {
  Status status;     // router or client failure; success when the device replied
  std::string text;  // the reply as the device sent it
  int outcome = -1;  // carried with the reply; -1 when it carried none
};

class RouterHandle {
public:
  RouterHandle() = default;
  ~RouterHandle();
  RouterHandle(const RouterHandle &) = delete;
  RouterHandle &operator=(const RouterHandle &) = delete;

  // Sends line to device and waits up to timeoutMs for its reply; with stop, a set flag
  // ends the wait; whileWaiting, when set, is called between its slices. A reply that does
  // not come in time is dropped, never taken for a later command's.
  Exchange ask(int16_t device, const std::string &line, int timeoutMs, const std::atomic<bool> *stop,
               const std::function<void()> &whileWaiting = {});
  // Sends line without wanting a reply.
  Status send(int16_t device, const std::string &line);
  // Closes the handle (the next call opens one).
  void close();
  // Times the handle was opened: a new connection may meet devices started again.
  uint32_t generation() const { return generation_; }

private:
  int16_t open();
  // After a code that leaves the handle of no use, closes it.
  void settle(int16_t code);

  uint16_t handle_ = 0;
  bool open_ = false;
  uint32_t generation_ = 0;
};

} // namespace qvl::client
