// The bridge: publishes the channels and alarms of a machine's devices under qvl/<site>/,
// runs the command requests that arrive by MQTT and the alarm actions (acknowledge,
// shelve, unshelve) on the alarm book it shares with the other services. Each device is served on a thread
// of its own through a session of its own (device_worker.h), so a device that waits for
// a silent instrument holds back no other. The main thread hands each request to its
// device (or refuses it), publishes the retained state again after the broker
// reconnected, tells values stale on its clock, acts on alarm requests, and each poll
// publishes the alarms that changed in the book (shelvings whose time is up, actions
// taken elsewhere).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/connection.h"
#include "services/mqtt/alarm_desk.h"
#include "services/mqtt/broker.h"
#include "services/mqtt/command_topic.h"
#include "services/mqtt/device_worker.h"
#include "services/mqtt/outbox.h"
#include "services/mqtt/request_book.h"
#include "services/mqtt/settings.h"

namespace qvl::mqtt {

class Bridge {
public:
  Bridge(const Settings &settings, Broker &broker, const std::vector<int16_t> &devices);
  ~Bridge();
  Bridge(const Bridge &) = delete;
  Bridge &operator=(const Bridge &) = delete;

  // Starts every device's thread.
  void start();
  // Ends every device's wait at once and their threads.
  void stop();

  // The main thread's work: republishing after the broker (re)connected, the requests
  // and alarm actions that arrived, the values that passed their bound, the alarm book's
  // changes each poll. Returns the milliseconds until more is due (at most 30 s).
  uint32_t turn();
  // Readable when a device starts watching values (the next bound may come sooner).
  int wakeFd() const { return wakeFd_; }
  void drainWake();

  BridgeStats stats() const { return outbox_.stats(); }
  // Whether alarm states are kept (the database opened), and why not.
  bool alarmsOn() const { return desk_.on(); }
  const std::string &alarmsOff() const { return alarmsOff_; }
  std::string siteTopic() const { return "qvl/" + settings_.site; }

private:
  void dispatch(Request request);
  // An alarm request that may be answered: acted on, or refused; audited either way.
  Answer actOnAlarm(const Request &request, const AlarmTopic &topic);
  bool known(int16_t device) const;
  // Why the request is not run; empty when it may run on device.
  std::string refusal(const Request &request, DeviceWorker *&device);

  Settings settings_;
  Broker &broker_;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};
  client::Connection router_;
  Outbox outbox_;
  RequestBook book_;
  AlarmDesk desk_;
  std::string alarmsOff_; // why alarm states are not kept; empty when they are
  uint32_t alarmLookDueMs_ = 0;
  std::vector<std::unique_ptr<DeviceWorker>> devices_;
};

} // namespace qvl::mqtt
