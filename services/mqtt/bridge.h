// The bridge: publishes the channels and alarms of a machine's devices under qvl/<site>/
// and runs the command requests that arrive by MQTT. Each device is served on a thread
// of its own through a session of its own (device_worker.h), so a device that waits for
// a silent instrument holds back no other. The main thread hands each request to its
// device (or refuses it), publishes the retained state again after the broker
// reconnected, and tells values stale on its clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/connection.h"
#include "services/mqtt/broker.h"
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
  // that arrived, the values that passed their bound. Returns the milliseconds until a
  // value will pass its bound (at most 30 s).
  uint32_t turn();
  // Readable when a device starts watching values (the next bound may come sooner).
  int wakeFd() const { return wakeFd_; }
  void drainWake();

  BridgeStats stats() const { return outbox_.stats(); }
  std::string siteTopic() const { return "qvl/" + settings_.site; }

private:
  void dispatch(Request request);
  // Why the request is not run; empty when it may run on device.
  std::string refusal(const Request &request, DeviceWorker *&device);

  Settings settings_;
  Broker &broker_;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};
  client::Connection router_;
  Outbox outbox_;
  RequestBook book_;
  std::vector<std::unique_ptr<DeviceWorker>> devices_;
};

} // namespace qvl::mqtt
