#include "platform/event_loop.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace qvl {

namespace {

uint32_t toEpoll(short events) {
  uint32_t e = 0;
  if (events & POLLIN)
    e |= EPOLLIN;
  if (events & POLLOUT)
    e |= EPOLLOUT;
  return e;
}

short fromEpoll(uint32_t e) {
  short r = 0;
  if (e & EPOLLIN)
    r |= POLLIN;
  if (e & EPOLLOUT)
    r |= POLLOUT;
  if (e & EPOLLHUP)
    r |= POLLHUP;
  if (e & EPOLLERR)
    r |= POLLERR;
  return r;
}

} // namespace

EventLoop::EventLoop() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

EventLoop::~EventLoop() {
  if (epoll_ >= 0)
    ::close(epoll_);
}

void EventLoop::watch(int fd, short events, Handler handler) {
  epoll_event ev{};
  ev.events = toEpoll(events);
  ev.data.fd = fd;
  auto it = watches_.find(fd);
  if (it != watches_.end()) {
    it->second.handler = std::move(handler);
    if (it->second.events == events)
      return;
    it->second.events = events;
    // A descriptor closed without unwatch left the set on its own: add it again.
    if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT)
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    return;
  }
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST)
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
  watches_.emplace(fd, Watch{events, std::move(handler), nextOrder_++});
}

void EventLoop::unwatch(int fd) {
  if (watches_.erase(fd) == 1)
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
}

bool EventLoop::watching(int fd) const { return watches_.count(fd) != 0; }

int EventLoop::runOnce(int timeoutMs) {
  epoll_event ready[64];
  int n = ::epoll_wait(epoll_, ready, 64, timeoutMs);
  if (n <= 0)
    return 0;
  // Oldest watch first, as a poll over the watches in order would have it: among peers
  // that are ready together, the one that came first is served first.
  struct Ready {
    uint64_t order;
    int fd;
    short events;
  };
  Ready byOrder[64];
  int count = 0;
  for (int i = 0; i < n; ++i)
    if (auto it = watches_.find(ready[i].data.fd); it != watches_.end())
      byOrder[count++] = Ready{it->second.order, ready[i].data.fd, fromEpoll(ready[i].events)};
  std::sort(byOrder, byOrder + count, [](const Ready &a, const Ready &b) { return a.order < b.order; });
  int ran = 0;
  for (int i = 0; i < count; ++i) {
    // Look the handler up again: an earlier handler may have removed this watch (or
    // replaced it: the descriptor is then served only if it is still the same watch).
    auto it = watches_.find(byOrder[i].fd);
    if (it == watches_.end() || it->second.order != byOrder[i].order)
      continue;
    Handler h = it->second.handler; // copy: the handler may replace its own watch
    h(byOrder[i].events);
    ++ran;
  }
  return ran;
}

PeriodicTimer::PeriodicTimer(int periodMs, bool running) : periodMs_(periodMs) {
  fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (running)
    start();
}

void PeriodicTimer::start() {
  if (running_ || fd_ < 0)
    return;
  itimerspec spec{};
  spec.it_interval.tv_sec = periodMs_ / 1000;
  spec.it_interval.tv_nsec = static_cast<long>(periodMs_ % 1000) * 1000000L;
  spec.it_value = spec.it_interval;
  running_ = ::timerfd_settime(fd_, 0, &spec, nullptr) == 0;
}

void PeriodicTimer::stop() {
  if (!running_)
    return;
  itimerspec none{};
  ::timerfd_settime(fd_, 0, &none, nullptr);
  running_ = false;
  drain(); // an expiry that came before the stop wakes nobody
}

PeriodicTimer::~PeriodicTimer() {
  if (fd_ >= 0)
    ::close(fd_);
}

void PeriodicTimer::drain() {
  uint64_t expirations;
  while (::read(fd_, &expirations, sizeof expirations) == sizeof expirations) {
  }
}

SignalDescriptor::SignalDescriptor(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals)
    sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

SignalDescriptor::~SignalDescriptor() {
  if (fd_ >= 0)
    ::close(fd_);
}

int SignalDescriptor::next() {
  signalfd_siginfo info{};
  if (::read(fd_, &info, sizeof info) != sizeof info)
    return 0;
  return static_cast<int>(info.ssi_signo);
}

} // namespace qvl
