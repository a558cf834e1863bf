// A single-threaded epoll loop with a periodic timerfd and a signalfd, in the manner of
// a small reactor: handlers run on the loop's thread, one ready descriptor at a time.
// A wait costs the same with three descriptors watched or with hundreds.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <unordered_map>

namespace qvl {

class EventLoop {
public:
  using Handler = std::function<void(short revents)>;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop &) = delete;
  EventLoop &operator=(const EventLoop &) = delete;

  // Watches fd for events (POLLIN, POLLOUT); replaces an earlier watch of the same fd.
  // Call unwatch before closing a watched descriptor.
  void watch(int fd, short events, Handler handler);
  void unwatch(int fd);
  bool watching(int fd) const;

  // One iteration: wait up to timeoutMs (-1: until something is ready), then run the
  // handler of every descriptor that is ready with its events (POLLIN, POLLOUT, POLLHUP,
  // POLLERR), in the order they were first watched. A handler may watch or unwatch
  // descriptors; one unwatched by an earlier handler of the same iteration is not run.
  // Returns the number of handlers run.
  int runOnce(int timeoutMs);

private:
  struct Watch {
    short events;
    Handler handler;
    uint64_t order; // when the descriptor was first watched
  };
  int epoll_;
  uint64_t nextOrder_ = 0;
  std::unordered_map<int, Watch> watches_;
};

// A periodic timer that only makes its descriptor readable; drain() acknowledges it.
// It runs from construction unless told otherwise; stop() disarms it (nothing wakes a
// waiting loop any more) and start() arms it again, its first expiry one period on.
class PeriodicTimer {
public:
  explicit PeriodicTimer(int periodMs, bool running = true);
  ~PeriodicTimer();
  PeriodicTimer(const PeriodicTimer &) = delete;
  PeriodicTimer &operator=(const PeriodicTimer &) = delete;
  int fd() const { return fd_; }
  void drain();
  void start();
  void stop();
  bool running() const { return running_; }

private:
  int fd_;
  int periodMs_;
  bool running_ = false;
};

// Blocks the given signals for the calling thread and delivers them on a descriptor.
class SignalDescriptor {
public:
  explicit SignalDescriptor(std::initializer_list<int> signals);
  ~SignalDescriptor();
  SignalDescriptor(const SignalDescriptor &) = delete;
  SignalDescriptor &operator=(const SignalDescriptor &) = delete;
  int fd() const { return fd_; }
  // The next pending signal number, or 0 when none is pending.
  int next();

private:
  int fd_;
};

} // namespace qvl
