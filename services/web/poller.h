// One poller per device: the only thread that sends the dashboard's commands to that
// device, through the device's own qvlclient session (so a silent device holds back
// only its own poller, and every reply is read by the client layer). It reads the channels someone watches once a cycle (AREAD, so alarm marks
// come along), keeps the newest value of each, publishes changes to the event hub,
// and runs the commands and writes that clients queue between its reads. However many
// browsers watch, each channel costs one command a cycle. A clock of its own tells
// the streams when a value passes its stale bound and when it is live again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/device.h"
#include "services/alarms/alarm_book.h"
#include "services/common/staleness.h"
#include "services/web/stale_watch.h"

namespace qvl::web {

class EventHub;
class Counters;

using SteadyTime = std::chrono::steady_clock::time_point;

// The newest state of one channel as the poller read it.
struct Sample {
  std::string channel;              // the word as clients name it
  std::optional<client::ReadValue> value; // the newest value; none after a failed read
  int outcome = -1;                 // of the newest read that counts (0, or the failure)
  int routerCode = 0;               // the router's code when the read failed there (kNoReply: none in time)
  int64_t timeMs = 0;               // wall-clock time of that read (ms since 1970)
  uint64_t serial = 0;              // rises with every read that counts
  bool taken = false;               // false until a read counted (busy reads do not)
  bool busy = false;                // the newest read found the module busy (114)
  int64_t goodMs = 0;               // wall-clock time of the last good read (0: never)
  bool stale = true;                // no good read within the channel's bound
};

// The tripped alarms of a device: monitor channels (number and name) and the inputs
// they watch.
struct AlarmList {
  struct Monitor {
    std::string number;
    std::string name;
  };
  std::vector<Monitor> monitors;
  std::vector<std::string> inputs;
  int outcome = -1;
  int routerCode = 0;
  int64_t timeMs = 0;
  bool taken = false;
};

// What a command line brought back (the command console's).
struct Exchange {
  int routerCode = 0; // 0, or the router's code (kNoReply: no reply in time)
  std::string reply;  // the device's reply when routerCode is 0
  int outcome = -1;   // the outcome carried with the reply; -1 when none came
};

// Where a request through the client layer failed, as the dashboard tells it: the
// device's outcome (-1 for a reply that is not the command's and a failure without
// code), or a router code (the server's kNoReply when no reply came in time).
struct Failure {
  int outcome = 0;
  int routerCode = 0;
};
Failure failureOf(const client::Status &status);

struct PollerOptions {
  int intervalMs = 500;         // one cycle per interval
  int commandTimeoutMs = 10000; // the longest wait for one reply
  size_t maxChannels = 256;     // channels watched at once
  std::chrono::milliseconds interestMs{30000}; // a read keeps its channels polled this long
  std::optional<services::StaleBounds> stale;   // none: those of [Web] in QVL.INI
  // The alarms' states: when set, the device's alarm list is read every cycle, whoever
  // looks, and told to the book.
  alarms::AlarmBook *book = nullptr;
};

// Whether the device answered its newest exchange: routerCode 0 when it did, the
// router's code (or kNoReply) when it did not, -1 before the first.
struct Health {
  int routerCode = -1;
  int64_t timeMs = 0; // wall-clock time of that exchange
};

class Poller {
public:
  Poller(int16_t device, PollerOptions options, EventHub &hub, Counters &counters);
  ~Poller();
  Poller(const Poller &) = delete;
  Poller &operator=(const Poller &) = delete;

  int16_t device() const { return device_; }

  // A stream watches channels until it lets them go; false when the device would
  // watch more than maxChannels.
  bool watch(const std::vector<std::string> &channels, bool alarms);
  void unwatch(const std::vector<std::string> &channels, bool alarms);

  // The channels' samples, each taken no earlier than one interval before the call;
  // channels not read within it are read at once. Waits up to waitMs (busy channels
  // may stay untaken).
  // nullopt when the device would watch more than maxChannels.
  std::optional<std::vector<Sample>> read(const std::vector<std::string> &channels, int waitMs);
  // The alarm list, as fresh as read's samples.
  AlarmList alarms(int waitMs);
  // Samples of every channel watched (for /metrics and a new stream's first frames).
  std::vector<Sample> samples();
  // The newest alarm list, without waiting (taken is false when there is none yet).
  AlarmList currentAlarms();

  // The channel's next read is due at once (after a write to it).
  void refresh(const std::string &channel);

  // The names of full channel numbers (from the channel list), so that a bound set
  // for a channel's name holds for its number too, and the other way round.
  void nameChannels(const std::vector<std::pair<std::string, std::string>> &numbersAndNames);

  // Runs one command line between the poller's reads and returns what came back.
  Exchange command(const std::string &line);
  // Runs work with the device's session between the poller's reads, on the poller's
  // thread; false when the poller stopped before it ran.
  bool withSession(const std::function<void(client::Device &)> &work);
  // Counts a request's outcome or router code for /metrics.
  void count(const client::Status &status);
  Health health() const;

private:
  struct Interest {
    int watchers = 0;
    SteadyTime until{};
  };
  struct Job {
    std::function<void(client::Device &)> work;
    bool ran = false;
    bool done = false;
  };

  void run();
  void runJobs(std::unique_lock<std::mutex> &lock);
  void pollChannel(const std::string &channel, std::unique_lock<std::mutex> &lock);
  void pollAlarms(std::unique_lock<std::mutex> &lock);
  // Tells the book which monitors are tripped, with what is known of each.
  void observeAlarms(const client::Alarms &now, std::unique_lock<std::mutex> &lock);
  std::vector<std::string> dueChannels(SteadyTime now, bool onlyStale);
  bool wantsAlarms(SteadyTime now) const;
  bool touch(const std::vector<std::string> &channels, SteadyTime until);
  void publishValue(const Sample &s);
  // The sample as handed out at steady time nowMs: with its stale mark.
  Sample handOut(const Sample &s, int64_t nowMs) const;
  int64_t boundOf(const std::string &channel) const;
  void watchStale();

  const int16_t device_;
  const PollerOptions options_;
  EventHub &hub_;
  Counters &counters_;
  client::Device session_;

  std::mutex mutex_;
  std::condition_variable wake_;    // the poller: a job, an urgent read, stop
  std::condition_variable changed_; // readers: a sample, a job done
  std::map<std::string, Interest> interest_;
  Interest alarmInterest_;
  std::map<std::string, Sample> samples_;
  AlarmList alarms_;
  SteadyTime alarmsAt_{};
  std::map<std::string, SteadyTime> readAt_;
  std::deque<std::shared_ptr<Job>> jobs_;
  bool urgent_ = false;
  uint64_t serial_ = 0;
  services::StaleBounds bounds_;
  StaleWatch staleWatch_;
  std::map<std::string, std::string> aliases_; // upper-case number or name -> the other
  std::map<std::string, alarms::Tripped> monitors_; // what was learnt of each tripped monitor
  std::atomic<int> healthCode_{-1};
  std::atomic<int64_t> healthMs_{0};
  std::condition_variable staleWake_; // the stale clock: a value turned live, stop
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::thread clock_;
};

} // namespace qvl::web
