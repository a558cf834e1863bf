// The hub between the pollers and the event streams: a poller publishes each change
// once; every stream that watches the device (and the channel) gets a copy in its own
// bounded queue, so a slow reader never holds up a poller.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qvl::web {

struct Event {
  int16_t device = 0;
  std::string channel; // empty for a device-wide event (the alarm list)
  std::string kind;    // "value" or "alarms"
  std::string json;    // the data line
};

class Subscriber {
public:
  Subscriber(int16_t device, std::set<std::string> channels) : device_(device), channels_(std::move(channels)) {}
  bool wants(const Event &e) const;
  void push(const Event &e);
  // Waits for events up to waitMs; the events, or an empty list on time-out. Returns
  // false once the stream must end (closed, or the queue overflowed).
  bool take(std::vector<Event> &out, int waitMs);
  void close();
  // Called after each event queued and on close, from the thread that did it (under the
  // subscriber's lock: it must only hand the news on, as posting to a loop does). Set
  // once the reader waits in a loop instead of in take; an empty function unsets it.
  void onReady(std::function<void()> ready);

private:
  static constexpr size_t kMaxQueued = 1000;
  int16_t device_;
  std::set<std::string> channels_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Event> queue_;
  bool closed_ = false;
  std::function<void()> ready_;
};

// One Server-Sent Events frame: "event: KIND\ndata: DATA\n\n".
std::string sseFrame(const std::string &kind, const std::string &data);

class EventHub {
public:
  explicit EventHub(size_t maxStreams) : maxStreams_(maxStreams) {}
  // A new stream, or nullptr when every stream is taken.
  std::shared_ptr<Subscriber> subscribe(int16_t device, std::set<std::string> channels);
  void unsubscribe(const std::shared_ptr<Subscriber> &s);
  void publish(const Event &e);
  // Ends every stream (server stopping).
  void closeAll();
  size_t streams();

private:
  size_t maxStreams_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
};

} // namespace qvl::web
