#include "services/mqtt/bridge.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/clock.h"
#include "platform/codes.h"
#include "qvl/qvlroute.h"
#include "services/mqtt/command_topic.h"
#include "services/mqtt/device_channels.h"
#include "services/mqtt/device_replies.h"
#include "services/mqtt/wall_clock.h"

namespace qvl::mqtt {

namespace {

constexpr uint32_t kFirstRetryMs = 1000;
constexpr uint32_t kLastRetryMs = 30000;
// A range of more channels than a device holds is not read as one.
constexpr long kMostChannelsInRange = 3000;

// The registry's text of a failed outcome; empty for success and unknown outcomes.
std::string outcomeText(int32_t outcome) {
  return outcome > 0 && outcome <= INT16_MAX ? QVLOutcomeText(static_cast<int16_t>(outcome)) : "";
}

bool due(uint32_t dueMs, uint32_t now) { return static_cast<int32_t>(now - dueMs) >= 0; }

uint32_t untilDue(uint32_t dueMs, uint32_t now) {
  int32_t left = static_cast<int32_t>(dueMs - now);
  return left > 0 ? static_cast<uint32_t>(left) : 0;
}

bool hasControlCharacter(const std::string &line) {
  return std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

} // namespace

Bridge::Bridge(const Settings &settings, Broker &broker, RouterSession &router, const std::vector<int16_t> &devices)
    : settings_(settings), broker_(broker), router_(router), filter_(settings.deadband, settings.everyMs),
      gate_(settings.allowed) {
  for (int16_t number : devices) {
    Device device;
    device.number = number;
    devices_.push_back(device);
  }
}

std::string Bridge::deviceTopic(int16_t device) const { return siteTopic() + "/" + std::to_string(device); }

RouterReply Bridge::ask(int16_t device, const std::string &line) { return router_.ask(device, line, static_cast<int32_t>(settings_.replyTimeoutMs)); }

void Bridge::publishRetained(const std::string &topic, const std::string &payload, int qos) {
  retained_[topic] = payload;
  broker_.publish(topic, payload, qos, true);
}

void Bridge::setStatus(Device &device, const std::string &status) {
  std::string topic = deviceTopic(device.number) + "/status";
  auto known = retained_.find(topic);
  if (known == retained_.end() || known->second != status)
    publishRetained(topic, status, 1);
}

void Bridge::retryLater(Device &device, uint32_t now) {
  device.discovered = false;
  device.backoffMs = device.backoffMs == 0 ? kFirstRetryMs : std::min(device.backoffMs * 2, kLastRetryMs);
  device.retryDueMs = now + device.backoffMs;
}

void Bridge::setOnline(Device &device, bool online, uint32_t now) {
  if (!online) {
    retryLater(device, now);
  } else {
    device.backoffMs = 0;
    device.problem.clear();
  }
  device.online = online;
  setStatus(device, online ? "online" : "offline");
}

void Bridge::cannotLearn(Device &device, const std::string &why, uint32_t now) {
  // The router answers for the device, but nothing of it can be published: said where
  // people look, and tried again as after a failure (the device may be set up anew).
  retryLater(device, now);
  if (why != device.problem)
    std::fprintf(stderr, "qvlmqtt: device %d: its channels cannot be learnt, nothing of it is published: %s\n",
                 device.number, why.c_str());
  device.problem = why;
  setStatus(device, "error: its channels cannot be learnt: " + why);
}

uint32_t Bridge::turn() {
  uint32_t now = monotonicMs();
  if (broker_.takeConnected()) {
    // A new connection (the broker may have restarted and lost what it held): the
    // site's status, every retained message, and the answers it could not take.
    broker_.publish(siteTopic() + "/status", "online", 1, true);
    for (const auto &[topic, payload] : retained_)
      broker_.publish(topic, payload, 1, true);
    std::vector<std::pair<Request, Answer>> waiting;
    waiting.swap(unanswered_);
    for (auto &[request, answer] : waiting)
      if (!broker_.respond(request, answer, outcomeText(answer.outcome)))
        unanswered_.emplace_back(std::move(request), std::move(answer));
  }
  serveRequests();

  // Values turn stale on the bridge's clock, also while their device does not answer.
  uint32_t next = std::min(settings_.pollMs, publishStale());
  for (Device &device : devices_) {
    now = monotonicMs();
    if (!device.discovered) {
      if (!due(device.retryDueMs, now)) {
        next = std::min(next, untilDue(device.retryDueMs, now));
        continue;
      }
      if (!discover(device, now)) {
        next = std::min(next, untilDue(device.retryDueMs, now));
        continue;
      }
    }
    // By index: a range whose reply is too long is split in two, adding a group.
    for (size_t g = 0; g < device.groups.size(); ++g) {
      serveRequests();
      now = monotonicMs();
      if (due(device.groups[g].dueMs, now) && !poll(device, device.groups[g], now))
        break;
      publishStale();
      next = std::min(next, untilDue(device.groups[g].dueMs, monotonicMs()));
    }
    if (!device.discovered)
      continue;
    // ALARMS also names unnamed monitor channels, so every device is asked.
    now = monotonicMs();
    if (due(device.alarmsDueMs, now))
      pollAlarms(device, now);
    next = std::min(next, untilDue(device.alarmsDueMs, monotonicMs()));
  }
  return std::min(next, publishStale());
}

void Bridge::serveRequests() {
  for (Request &request : broker_.takeRequests()) {
    if (request.responseTopic.empty()) {
      // Nobody could learn what happened: such a message is not run.
      ++stats_.refused;
      continue;
    }
    if (request.expiryS && static_cast<uint64_t>(static_cast<uint32_t>(monotonicMs() - request.receivedMs)) >=
                               static_cast<uint64_t>(*request.expiryS) * 1000) {
      ++stats_.expired;
      continue;
    }
    std::optional<std::string> key = CommandGate::key(request.responseTopic, request.correlation);
    if (key && gate_.arrive(*key) == CommandGate::Seen::Answered) {
      ++stats_.repeated;
      const Answer &answer = *gate_.answer(*key);
      if (!broker_.respond(request, answer, outcomeText(answer.outcome)))
        unanswered_.emplace_back(request, answer);
      continue;
    }
    Answer answer = run(request);
    if (key)
      gate_.answered(*key, answer);
    if (!broker_.respond(request, answer, outcomeText(answer.outcome)))
      unanswered_.emplace_back(std::move(request), std::move(answer));
  }
}

Answer Bridge::run(const Request &request) {
  Answer answer;
  CommandTopic topic = commandTopic(request.topic, siteTopic());
  auto known = std::find_if(devices_.begin(), devices_.end(), [&](const Device &d) { return d.number == topic.device; });
  if (!topic.device)
    answer.refusal = "'" + topic.level + "' is not a device number as this site writes it (3, not 03)";
  else if (known == devices_.end())
    answer.refusal = "device " + topic.level + " is not configured on this site";
  else if (gate_.allowed().empty())
    answer.refusal = "commands are off on this bridge";
  else if (request.payload.empty() || request.payload.size() > QVL_ROUTE_MAX_TEXT || hasControlCharacter(request.payload))
    answer.refusal = "the command line is empty, too long, or holds a control character";
  else if (!gate_.allows(request.payload)) {
    std::string allowed;
    for (const std::string &word : gate_.allowed())
      allowed += (allowed.empty() ? "" : " ") + word;
    answer.refusal = "the command is not allowed here (allowed: " + allowed + ")";
  }
  if (!answer.refusal.empty()) {
    ++stats_.refused;
    answer.text = "refused: " + answer.refusal;
    return answer;
  }
  ++stats_.commands;
  RouterReply reply = ask(*topic.device, request.payload);
  answer.router = reply.router;
  answer.text = reply.text;
  answer.outcome = reply.outcome;
  if (reply.router != 0 && reply.router != QVL_ROUTE_NOT_READY)
    setOnline(*known, false, monotonicMs());
  return answer;
}

Bridge::Channel Bridge::channelOf(const Device &device, const ShownChannel &shown) const {
  Channel out;
  out.full = shown.full;
  out.unit = shown.unit;
  out.topicName = shown.name.empty() ? shown.full : shown.name;
  out.topic = deviceTopic(device.number) + "/value/" + out.topicName;
  return out;
}

bool Bridge::discoverChannel(Device &device, const std::string &spec, Channel &out, bool &exists, std::string &why) {
  exists = false;
  RouterReply reply = ask(device.number, "SHOW " + spec);
  if (reply.router != 0)
    return false;
  ShownChannel shown;
  if (reply.outcome != 0 || !parseShow(reply.text, device.separator, shown) || !shown.enabled) {
    why = reply.outcome != 0 ? "SHOW answered " + std::to_string(reply.outcome) + " " + outcomeText(reply.outcome)
          : shown.enabled   ? "SHOW answered '" + reply.text + "'"
                            : "it is disabled";
    return true;
  }
  exists = true;
  out = channelOf(device, shown);
  return true;
}

int64_t Bridge::staleBound(int16_t device, const Channel &channel, uint32_t pollMs) const {
  // A channel's own bound may be given by its name or by its number. No channel is
  // named "", so that lookup gives the bound of a channel without its own.
  const services::StaleBounds &bounds = settings_.stale;
  int64_t general = bounds.boundMs(device, "", pollMs);
  int64_t byName = bounds.boundMs(device, channel.topicName, pollMs);
  return byName != general ? byName : bounds.boundMs(device, channel.full, pollMs);
}

bool Bridge::discover(Device &device, uint32_t now) {
  device.groups.clear();
  device.monitors.clear();
  RouterReply rp = ask(device.number, "DCONFIG RP");
  if (rp.router != 0) {
    setOnline(device, false, now);
    return false;
  }
  device.separator = separatorFrom(rp.text);

  // Named channels: every ordinary one when no list is given, and the monitors, whose
  // names the alarms are published under.
  NamedChannels named = learnNamedChannels([&](const std::string &line) { return ask(device.number, line); },
                                           device.number, device.separator, settings_.publish.empty());
  if (named.router != 0) {
    setOnline(device, false, now);
    return false;
  }
  if (!named.problem.empty()) {
    cannotLearn(device, named.problem, now);
    return false;
  }
  for (const ShownChannel &shown : named.monitors)
    device.monitors[shown.full] = shown.name;

  std::vector<Group> groups;
  if (settings_.publish.empty()) {
    Group all;
    all.intervalMs = settings_.pollMs;
    for (const ShownChannel &shown : named.ordinary)
      all.channels.push_back(channelOf(device, shown));
    groups.push_back(std::move(all));
  }
  for (const PublishList &list : settings_.publish) {
    if (list.device != device.number)
      continue;
    Group group;
    group.intervalMs = list.intervalMs != 0 ? list.intervalMs : settings_.pollMs;
    std::vector<std::string> specs = list.channels;
    if (!list.range.empty()) {
      size_t dash = list.range.find('-');
      long first = std::atol(list.range.substr(0, dash).c_str()), last = std::atol(list.range.substr(dash + 1).c_str());
      if (last >= first && last - first < kMostChannelsInRange) {
        for (long n = first; n <= last; ++n)
          specs.push_back(std::to_string(n));
        group.range = list.range;
      }
    }
    for (const std::string &spec : specs) {
      Channel channel;
      bool exists = false;
      std::string why;
      if (!discoverChannel(device, spec, channel, exists, why)) {
        setOnline(device, false, now);
        return false;
      }
      if (exists)
        group.channels.push_back(channel);
      else if (group.range.empty())
        std::fprintf(stderr, "qvlmqtt: device %d: %s is not published: %s\n", device.number, spec.c_str(), why.c_str());
    }
    groups.push_back(std::move(group));
  }
  uint64_t wall = wallClockMs();
  for (Group &group : groups) {
    if (group.channels.empty())
      continue;
    group.dueMs = now;
    for (const Channel &channel : group.channels)
      stale_.watch(channel.topic, staleBound(device.number, channel, group.intervalMs), channel.unit, wall);
    device.groups.push_back(std::move(group));
  }
  bool listed = settings_.publish.empty() || std::any_of(settings_.publish.begin(), settings_.publish.end(),
                                                       [&](const PublishList &l) { return l.device == device.number; });
  if (device.groups.empty() && listed)
    std::fprintf(stderr, "qvlmqtt: device %d has no channel to publish%s\n", device.number,
                 settings_.publish.empty() ? " (none is named)" : "");
  device.alarmsDueMs = now;
  device.discovered = true;
  filter_.reset();
  setOnline(device, true, now);
  return true;
}

void Bridge::publishValue(const std::string &topic, const Sample &sample, const std::string &unit,
                          StaleWatch::Mark mark) {
  std::string error = sample.ok()           ? ""
                      : sample.router != 0 ? std::string(QVLRouteText(sample.router))
                                           : outcomeText(sample.outcome);
  ++stats_.values;
  publishRetained(topic, valuePayload(sample, unit, error, mark.goodMs, mark.stale), 0);
}

void Bridge::publishSample(Device &device, const Channel &channel, const Sample &sample, uint32_t now) {
  bool liveAgain = stale_.read(channel.topic, sample);
  // A module that is busy has no value yet, which is no news: it is asked again next
  // time (and the value turns stale should that last).
  if (sample.router == 0 && sample.outcome == codes::outcome::kBusy)
    return;
  std::string key = std::to_string(device.number) + "/" + channel.topicName;
  if (liveAgain)
    filter_.note(key, sample, now);
  else if (!filter_.admit(key, sample, now))
    return;
  publishValue(channel.topic, sample, channel.unit, stale_.published(channel.topic, sample, wallClockMs()));
}

uint32_t Bridge::publishStale() {
  uint64_t wall = wallClockMs();
  for (const StaleWatch::Due &due : stale_.due(wall))
    publishValue(due.topic, due.sample, due.unit, due.mark);
  std::optional<uint64_t> next = stale_.untilNext(wall);
  return next ? static_cast<uint32_t>(std::min<uint64_t>(*next, kLastRetryMs)) : kLastRetryMs;
}

bool Bridge::poll(Device &device, Group &group, uint32_t now) {
  group.dueMs = now + group.intervalMs;
  if (!group.range.empty()) {
    RouterReply reply = ask(device.number, "READ " + group.range);
    if (reply.router != 0 && reply.router != QVL_ROUTE_NOT_READY) {
      setOnline(device, false, now);
      return false;
    }
    if (reply.router == 0 && reply.outcome == codes::outcome::kReplyTooLong && group.channels.size() > 1) {
      splitRange(device, group);
      return false;
    }
    std::vector<std::string> values = rangeValues(reply.text, device.separator);
    if (reply.router == 0 && reply.outcome == 0 && values.size() == group.channels.size()) {
      uint64_t wall = wallClockMs();
      for (size_t i = 0; i < values.size(); ++i)
        publishSample(device, group.channels[i], Sample{values[i], 0, 0, wall}, monotonicMs());
      return true;
    }
    // A failure inside the range, or channels changed since they were learnt: each
    // channel is read by itself this time, so each gets its own outcome.
  }
  for (const Channel &channel : group.channels) {
    RouterReply reply = ask(device.number, "READ " + channel.full);
    if (reply.router != 0 && reply.router != QVL_ROUTE_NOT_READY) {
      setOnline(device, false, now);
      return false;
    }
    Sample sample;
    sample.wallMs = wallClockMs();
    sample.router = reply.router;
    sample.outcome = reply.outcome;
    if (reply.router == 0 && reply.outcome == 0)
      sample.text = valueOf(reply.text, device.separator, channel.full);
    publishSample(device, channel, sample, monotonicMs());
    // A pass over many slow channels takes a while; values that pass their bound
    // meanwhile are told then.
    publishStale();
  }
  return true;
}

void Bridge::splitRange(Device &device, Group &group) {
  // The range's values do not fit one reply: it becomes two ranges of half the channels
  // each, read from the next pass on (and split again while they do not fit).
  size_t half = group.channels.size() / 2;
  Group second = group;
  second.channels.assign(group.channels.begin() + static_cast<long>(half), group.channels.end());
  group.channels.resize(half);
  group.range = group.channels.front().full + "-" + group.channels.back().full;
  second.range = second.channels.front().full + "-" + second.channels.back().full;
  device.groups.push_back(std::move(second));
}

bool Bridge::pollAlarms(Device &device, uint32_t now) {
  device.alarmsDueMs = now + settings_.pollMs;
  RouterReply reply = ask(device.number, "ALARMS M");
  if (reply.router != 0) {
    if (reply.router != QVL_ROUTE_NOT_READY)
      setOnline(device, false, now);
    return false;
  }
  if (reply.outcome != 0)
    return true;
  std::map<std::string, bool> state;
  for (const auto &[full, name] : device.monitors)
    state[name] = false;
  for (const std::string &full : channelNumbers(reply.text, device.separator)) {
    auto known = device.monitors.find(full);
    state[known != device.monitors.end() ? known->second : full] = true;
  }
  // An unnamed monitor that tripped before stays listed, cleared, once it no longer is.
  for (const auto &[name, tripped] : device.alarms)
    state.emplace(name, false);
  uint64_t wall = wallClockMs();
  for (const auto &[name, tripped] : state) {
    auto before = device.alarms.find(name);
    if (before != device.alarms.end() && before->second == tripped)
      continue;
    device.alarms[name] = tripped;
    ++stats_.alarms;
    publishRetained(deviceTopic(device.number) + "/alarm/" + name, alarmPayload(tripped, wall), 1);
  }
  return true;
}

} // namespace qvl::mqtt
