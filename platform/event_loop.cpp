#include "platform/event_loop.h"

#include <cerrno>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace qvl {

void EventLoop::watch(int fd, short events, Handler handler) {
  for (Watch &w : watches_) {
    if (w.fd == fd) {
      w.events = events;
      w.handler = std::move(handler);
      return;
    }
  }
  watches_.push_back(Watch{fd, events, std::move(handler)});
}

void EventLoop::unwatch(int fd) {
  for (auto it = watches_.begin(); it != watches_.end(); ++it) {
    if (it->fd == fd) {
      watches_.erase(it);
      return;
    }
  }
}

bool EventLoop::watching(int fd) const {
  for (const Watch &w : watches_)
    if (w.fd == fd)
      return true;
  return false;
}

int EventLoop::runOnce(int timeoutMs) {
  std::vector<pollfd> fds;
  fds.reserve(watches_.size());
  for (const Watch &w : watches_)
    fds.push_back(pollfd{w.fd, w.events, 0});
  int n = ::poll(fds.data(), fds.size(), timeoutMs);
  if (n <= 0)
    return 0;
  int ran = 0;
  for (const pollfd &p : fds) {
    if (p.revents == 0)
      continue;
    // Look the handler up again: an earlier handler may have removed this watch.
    for (Watch &w : watches_) {
      if (w.fd == p.fd) {
        Handler h = w.handler; // copy: the handler may replace its own watch
        h(p.revents);
        ++ran;
        break;
      }
    }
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
