// Tells the event streams of every change of an alarm's state or condition, whoever made
// it: this server's pollers, an operator here, the MQTT bridge or a script on the same
// database. Every period it brings back the shelved alarms whose time is up and compares
// the book's alarms with what the streams were last told.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "services/alarms/alarm_book.h"

namespace qvl::web {

class EventHub;

class AlarmWatch {
public:
  AlarmWatch(alarms::AlarmBook &book, EventHub &hub, std::chrono::milliseconds period);
  ~AlarmWatch();
  AlarmWatch(const AlarmWatch &) = delete;
  AlarmWatch &operator=(const AlarmWatch &) = delete;

  // Looks at once (after an action here, so that streams hear of it without a wait).
  void poke();
  // The device's alarms that are not normal, as last looked at: for a new stream's first
  // frames, without a query on the server's loop.
  std::vector<alarms::Alarm> current(int device);

private:
  void run();
  void look();
  void keep(const std::vector<alarms::Alarm> &all);

  alarms::AlarmBook &book_;
  EventHub &hub_;
  const std::chrono::milliseconds period_;
  // (device, monitor) -> what streams were told: state, active, newest change, shelved until
  std::map<std::pair<int, std::string>, std::tuple<int, bool, int64_t, std::optional<int64_t>>> told_;
  std::mutex mutex_;
  std::map<int, std::vector<alarms::Alarm>> current_; // not normal, by device
  std::condition_variable wake_;
  bool poked_ = false;
  bool stop_ = false;
  std::thread thread_;
};

} // namespace qvl::web
