/*
 * Fans events out from publishers to stream subscribers. publish walks the subscriber list under
 * the hub's lock and pushes each wanted event into that subscriber's queue under the subscriber's
 * own lock. The hub's lock is therefore always taken first, and the ready_ callback runs inside
 * both locks.
 */
#include "services/web/events.h"

#include <algorithm>
#include <chrono>

namespace qvl::web {

bool Subscriber::wants(const Event &e) const {
  // A subscriber with an empty channel set receives only device-wide events.
  return e.device == device_ && (e.channel.empty() || channels_.count(e.channel) > 0);
}

void Subscriber::push(const Event &e) {
  std::lock_guard lock(mutex_);
  if (closed_)
    return;
  if (queue_.size() >= kMaxQueued) { // a reader this far behind is dropped, not waited for
    closed_ = true;
    queue_.clear();
  } else {
    queue_.push_back(e);
  }
  cv_.notify_all();
  if (ready_)
    ready_();
}

bool Subscriber::take(std::vector<Event> &out, int waitMs) {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wakes; on time-out, out is set to an empty list and the
  // call returns true.
  cv_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return closed_ || !queue_.empty(); });
  // Closed wins over queued events: whatever is still queued when the stream closes is never
  // handed out.
  if (closed_)
    return false;
  out.assign(queue_.begin(), queue_.end());
  queue_.clear();
  return true;
}

void Subscriber::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  cv_.notify_all();
  if (ready_)
    ready_();
}

void Subscriber::onReady(std::function<void()> ready) {
  std::lock_guard lock(mutex_);
  ready_ = std::move(ready);
}

std::string sseFrame(const std::string &kind, const std::string &data) {
  return "event: " + kind + "\ndata: " + data + "\n\n";
}

std::shared_ptr<Subscriber> EventHub::subscribe(int16_t device, std::set<std::string> channels) {
  std::lock_guard lock(mutex_);
  // The limit counts subscribers until they unsubscribe; closeAll does not remove them.
  if (subscribers_.size() >= maxStreams_)
    return nullptr;
  auto s = std::make_shared<Subscriber>(device, std::move(channels));
  subscribers_.push_back(s);
  return s;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscriber> &s) {
  std::lock_guard lock(mutex_);
  subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), s), subscribers_.end());
}

void EventHub::publish(const Event &e) {
  std::lock_guard lock(mutex_);
  for (auto &s : subscribers_)
    if (s->wants(e))
      s->push(e);
}

void EventHub::closeAll() {
  std::lock_guard lock(mutex_);
  for (auto &s : subscribers_)
    s->close();
}

size_t EventHub::streams() {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

} // namespace qvl::web
