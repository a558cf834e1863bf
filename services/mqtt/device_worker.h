// One device of the bridge, served on a thread of its own through a session of its own:
// its channels learnt, read on their schedule and published, its alarms, and the command
// requests for it. A device that waits for a silent instrument (or a router that does
// not answer for it) holds back only itself; the others keep their turns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/connection.h"
#include "services/mqtt/alarm_desk.h"
#include "services/mqtt/broker.h"
#include "services/mqtt/change_filter.h"
#include "services/mqtt/outbox.h"
#include "services/mqtt/request_book.h"
#include "services/mqtt/settings.h"

namespace qvl::mqtt {

class DeviceWorker {
public:
  // deviceTopic: qvl/<site>/<device>.
  DeviceWorker(int16_t number, const Settings &settings, const client::Connection &router, Outbox &outbox,
               RequestBook &book, AlarmDesk &desk, std::string deviceTopic);
  ~DeviceWorker();
  DeviceWorker(const DeviceWorker &) = delete;
  DeviceWorker &operator=(const DeviceWorker &) = delete;

  int16_t number() const { return number_; }
  void start();
  // Ends the thread once its current command ended (the connection's stop flag ends it at
  // once) and waits for it.
  void stop();
  // Queues a request that the bridge let through; it runs between the device's reads.
  void submit(Request request);

private:
  struct Channel {
    std::string topicName; // name, or full channel number when unnamed
    std::string full;
    std::string unit;
    std::string topic; // the value topic
  };
  struct Group {
    std::vector<Channel> channels;
    std::string range; // read as one range when set, else channel by channel
    uint32_t intervalMs = 0;
    uint32_t dueMs = 0;
  };

  void run();
  // The device's due work; the milliseconds until more is due.
  uint32_t turn();
  void serveRequests();
  void runRequest(const Request &request);
  bool discover(uint32_t now);
  Channel channelOf(const std::string &full, const std::string &name, const std::string &unit) const;
  bool poll(Group &group, uint32_t now);
  bool pollRange(Group &group, uint32_t now, bool &done);
  void splitRange(Group &group);
  void pollAlarms(uint32_t now);
  void observeAlarms(const client::Alarms &now);
  alarms::Tripped describeMonitor(const client::Alarms::Monitor &monitor, bool &described);
  void publishSample(const Channel &channel, const Sample &sample);
  int64_t staleBound(const Channel &channel, uint32_t pollMs) const;
  void setOnline(bool online, uint32_t now);
  void retryLater(uint32_t now);
  void cannotLearn(const std::string &why, uint32_t now);

  const int16_t number_;
  const Settings &settings_;
  client::Device session_;
  Outbox &outbox_;
  RequestBook &book_;
  AlarmDesk &desk_;
  const std::string topic_;
  ChangeFilter filter_;

  bool discovered_ = false;
  std::vector<Group> groups_;
  std::map<std::string, bool> alarms_; // topic name → tripped (without the alarm book)
  std::map<std::string, alarms::Tripped> monitors_; // full number → what it is, while tripped
  std::map<std::string, double> newest_; // full number → the newest number read of a published channel
  uint32_t alarmsDueMs_ = 0;
  uint32_t retryDueMs_ = 0;
  uint32_t backoffMs_ = 0;
  std::string problem_; // why its channels could not be learnt, as last reported

  std::mutex lock_;
  std::condition_variable woken_;
  std::deque<Request> requests_;
  bool stopping_ = false;
  std::thread thread_;
};

} // namespace qvl::mqtt
