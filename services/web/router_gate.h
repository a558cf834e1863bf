// Access to the router from the server's many threads. libqvlroute keeps its links in
// one process-wide table and expects one caller at a time; the gate lets each session
// use its own handle concurrently and serialises only opening and closing handles.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace qvl::web {

// What one command brought back.
struct Exchange {
  int routerCode = 0;  // 0, or the router's code (the command failed in the router)
  std::string reply;   // the device's reply when routerCode is 0
  int outcome = -1;    // the command's outcome carried with the reply; -1 when unknown
};

// Put in routerCode when no reply came within the wait (the reply is dropped); the
// server's own code, not one the router has.
inline constexpr int kNoReplyInTime = 907;

// One handle on the router, used by one thread at a time.
class RouterSession {
public:
  RouterSession() = default;
  ~RouterSession();
  RouterSession(const RouterSession &) = delete;
  RouterSession &operator=(const RouterSession &) = delete;

  // Sends line to device and waits up to timeoutMs for its reply; reconnects first when
  // the handle is closed or broke. stop cuts the wait short (the reply is dropped).
  Exchange ask(int16_t device, const std::string &line, int timeoutMs, const std::atomic<bool> *stop = nullptr);

private:
  int16_t ensureOpen();
  void close();
  uint16_t handle_ = 0;
  bool open_ = false;
};

} // namespace qvl::web
