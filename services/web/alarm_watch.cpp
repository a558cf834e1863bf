#include "services/web/alarm_watch.h"

#include "services/alarms/alarm_book.h"
#include "services/web/events.h"
#include "services/web/json.h"

namespace qvl::web {

AlarmWatch::AlarmWatch(alarms::AlarmBook &book, EventHub &hub, std::chrono::milliseconds period)
    : book_(book), hub_(hub), period_(period) {
  for (auto &a : book_.alarms(std::nullopt, true)) // what is known at start is no news
    told_[{a.device, a.monitor}] = {static_cast<int>(a.state), a.active, a.changedMs, a.shelvedUntilMs};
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
    poked_ = false;
    lock.unlock();
    look();
    lock.lock();
    wake_.wait_for(lock, period_, [this] { return stop_ || poked_; });
  }
}

void AlarmWatch::look() {
  book_.expire();
  for (auto &a : book_.alarms(std::nullopt, true)) {
    auto now = std::make_tuple(static_cast<int>(a.state), a.active, a.changedMs, a.shelvedUntilMs);
    auto &told = told_[{a.device, a.monitor}];
    if (told == now)
      continue;
    told = now;
    hub_.publish(Event{static_cast<int16_t>(a.device), "", "alarm", dumpJson(alarmJson(a))});
  }
}

} // namespace qvl::web
