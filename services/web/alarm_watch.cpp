/*
 * Polls the alarm book on its own thread every period, or at once when poked. It keeps a
 * per-device snapshot of alarms that are not normal for new streams, and publishes an alarm event
 * for each alarm whose state, activity, change time or shelve end differs from what was last
 * published.
 */
#include "services/web/alarm_watch.h"

#include "services/web/events.h"
#include "services/web/json.h"

namespace qvl::web {

AlarmWatch::AlarmWatch(alarms::AlarmBook &book, EventHub &hub, std::chrono::milliseconds period)
    : book_(book), hub_(hub), period_(period) {
  // told_ is touched only here, before the thread starts, and in look on that thread, so it is
  // kept outside mutex_.
  auto all = book_.alarms(std::nullopt, true);
  for (auto &a : all) // what is known at start is no news
    told_[{a.device, a.monitor}] = {static_cast<int>(a.state), a.active, a.changedMs, a.shelvedUntilMs};
  keep(all);
  thread_ = std::thread([this] { run(); });
}

AlarmWatch::~AlarmWatch() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void AlarmWatch::poke() {
  {
    std::lock_guard lock(mutex_);
    poked_ = true;
  }
  wake_.notify_all();
}

void AlarmWatch::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    // Cleared before looking, so a poke that arrives during look triggers another look at once.
    poked_ = false;
    lock.unlock();
    look();
    lock.lock();
    wake_.wait_for(lock, period_, [this] { return stop_ || poked_; });
  }
}

std::vector<alarms::Alarm> AlarmWatch::current(int device) {
  std::lock_guard lock(mutex_);
  auto it = current_.find(device);
  return it == current_.end() ? std::vector<alarms::Alarm>() : it->second;
}

void AlarmWatch::keep(const std::vector<alarms::Alarm> &all) {
  std::map<int, std::vector<alarms::Alarm>> now;
  for (auto &a : all)
    if (a.state != alarms::State::kNormal)
      now[a.device].push_back(a);
  std::lock_guard lock(mutex_);
  current_ = std::move(now);
}

void AlarmWatch::look() {
  // Expiry comes first, so alarms whose shelving ran out appear unshelved in this same look.
  book_.expire();
  auto all = book_.alarms(std::nullopt, true);
  keep(all);
  for (auto &a : all) {
    auto now = std::make_tuple(static_cast<int>(a.state), a.active, a.changedMs, a.shelvedUntilMs);
    auto &told = told_[{a.device, a.monitor}];
    if (told == now)
      continue;
    told = now;
    hub_.publish(Event{static_cast<int16_t>(a.device), "", "alarm", dumpJson(alarmJson(a))});
  }
}

} // namespace qvl::web
