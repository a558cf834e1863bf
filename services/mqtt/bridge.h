// The bridge: reads channels and alarms of a machine's devices through the router and
// publishes them under qvl/<site>/, and runs the command requests that arrive by MQTT.
// Everything here runs on one thread; turn() does the next piece of due work.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "services/mqtt/broker.h"
#include "services/mqtt/change_filter.h"
#include "services/mqtt/command_gate.h"
#include "services/mqtt/device_replies.h"
#include "services/mqtt/router_session.h"
#include "services/mqtt/settings.h"
#include "services/mqtt/stale_watch.h"

namespace qvl::mqtt {

struct BridgeStats {
  uint64_t values = 0;   // value messages published
  uint64_t alarms = 0;   // alarm messages published
  uint64_t commands = 0; // requests run on a device
  uint64_t refused = 0;  // requests refused (not allowed, unknown device, bad line)
  uint64_t expired = 0;  // requests whose message expired before they could run
  uint64_t repeated = 0; // redeliveries answered from the kept answers
};

class Bridge {
public:
  Bridge(const Settings &settings, Broker &broker, RouterSession &router, const std::vector<int16_t> &devices);

  // Serves the requests that arrived, publishes the retained state again after the
  // broker (re)connected, then reads what is due. Returns the milliseconds until the
  // next piece of work is due.
  uint32_t turn();

  const BridgeStats &stats() const { return stats_; }
  std::string siteTopic() const { return "qvl/" + settings_.site; }

private:
  struct Channel {
    std::string topicName; // name, or full channel number when unnamed
    std::string full;
    std::string unit;
    std::string topic;     // the value topic
  };
  struct Group {
    std::vector<Channel> channels;
    std::string range; // read as one range when set, else channel by channel
    uint32_t intervalMs = 0;
    uint32_t dueMs = 0;
  };
  struct Device {
    int16_t number = 0;
    std::string separator = " ";
    bool discovered = false;
    bool online = false;
    std::vector<Group> groups;
    std::map<std::string, std::string> monitors; // full number → topic name
    std::map<std::string, bool> alarms;          // topic name → tripped
    uint32_t alarmsDueMs = 0;
    uint32_t retryDueMs = 0;
    uint32_t backoffMs = 0;
    std::string problem; // why its channels could not be learnt, as last reported
  };

  void serveRequests();
  Answer run(const Request &request);
  bool discover(Device &device, uint32_t now);
  bool discoverChannel(Device &device, const std::string &spec, Channel &out, bool &exists, std::string &why);
  Channel channelOf(const Device &device, const ShownChannel &shown) const;
  void cannotLearn(Device &device, const std::string &why, uint32_t now);
  bool poll(Device &device, Group &group, uint32_t now);
  void splitRange(Device &device, Group &group);
  bool pollAlarms(Device &device, uint32_t now);
  void publishSample(Device &device, const Channel &channel, const Sample &sample, uint32_t now);
  void publishValue(const std::string &topic, const Sample &sample, const std::string &unit, StaleWatch::Mark mark);
  // Publishes again, marked stale, the values that passed their bound; the
  // milliseconds until the next one will.
  uint32_t publishStale();
  int64_t staleBound(int16_t device, const Channel &channel, uint32_t pollMs) const;
  void setOnline(Device &device, bool online, uint32_t now);
  void retryLater(Device &device, uint32_t now);
  void setStatus(Device &device, const std::string &status);
  void publishRetained(const std::string &topic, const std::string &payload, int qos);
  RouterReply ask(int16_t device, const std::string &line);
  std::string deviceTopic(int16_t device) const;

  Settings settings_;
  Broker &broker_;
  RouterSession &router_;
  ChangeFilter filter_;
  StaleWatch stale_;
  CommandGate gate_;
  std::vector<Device> devices_;
  std::map<std::string, std::string> retained_; // topic → last payload, for republishing
  std::vector<std::pair<Request, Answer>> unanswered_; // answers the broker could not take yet
  BridgeStats stats_;
};

} // namespace qvl::mqtt
