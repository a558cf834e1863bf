#include "services/mqtt/bridge.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/codes.h"
#include "qvl/qvlroute.h"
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

// The device number of a command topic qvl/<site>/<device>/command; -1 when it names none.
long deviceOfTopic(const std::string &topic, const std::string &siteTopic) {
  std::string prefix = siteTopic + "/";
  const std::string suffix = "/command";
  if (topic.size() <= prefix.size() + suffix.size() || topic.compare(0, prefix.size(), prefix) != 0 ||
      topic.compare(topic.size() - suffix.size(), suffix.size(), suffix) != 0)
    return -1;
  std::string digits = topic.substr(prefix.size(), topic.size() - prefix.size() - suffix.size());
  if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return -1;
  return std::atol(digits.c_str());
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

void Bridge::setOnline(Device &device, bool online, uint32_t now) {
  if (!online) {
    device.discovered = false;
    device.backoffMs = device.backoffMs == 0 ? kFirstRetryMs : std::min(device.backoffMs * 2, kLastRetryMs);
    device.retryDueMs = now + device.backoffMs;
  } else {
    device.backoffMs = 0;
  }
  if (device.online == online && retained_.count(deviceTopic(device.number) + "/status"))
    return;
  device.online = online;
  publishRetained(deviceTopic(device.number) + "/status", online ? "online" : "offline", 1);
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

  uint32_t next = settings_.pollMs;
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
  return next;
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
    std::string key = CommandGate::key(request.responseTopic, request.correlation);
    if (gate_.arrive(key) == CommandGate::Seen::Answered) {
      ++stats_.repeated;
      const Answer &answer = *gate_.answer(key);
      if (!broker_.respond(request, answer, outcomeText(answer.outcome)))
        unanswered_.emplace_back(request, answer);
      continue;
    }
    Answer answer = run(request);
    gate_.answered(key, answer);
    if (!broker_.respond(request, answer, outcomeText(answer.outcome)))
      unanswered_.emplace_back(std::move(request), std::move(answer));
  }
}

Answer Bridge::run(const Request &request) {
  Answer answer;
  long device = deviceOfTopic(request.topic, siteTopic());
  auto known = std::find_if(devices_.begin(), devices_.end(), [&](const Device &d) { return d.number == device; });
  if (known == devices_.end())
    answer.refusal = "device " + std::to_string(device) + " is not configured on this site";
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
  RouterReply reply = ask(static_cast<int16_t>(device), request.payload);
  answer.router = reply.router;
  answer.text = reply.text;
  answer.outcome = reply.outcome;
  if (reply.router != 0 && reply.router != QVL_ROUTE_NOT_READY)
    setOnline(*known, false, monotonicMs());
  return answer;
}

bool Bridge::discoverChannel(Device &device, const std::string &spec, Channel &out, bool &exists) {
  exists = false;
  RouterReply reply = ask(device.number, "SHOW " + spec);
  if (reply.router != 0)
    return false;
  ShownChannel shown;
  if (reply.outcome != 0 || !parseShow(reply.text, device.separator, shown) || !shown.enabled)
    return true;
  exists = true;
  out.full = shown.full;
  out.unit = shown.unit;
  out.topicName = shown.name.empty() ? shown.full : shown.name;
  return true;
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

  std::vector<PublishList> lists;
  for (const PublishList &list : settings_.publish)
    if (list.device == device.number)
      lists.push_back(list);
  if (settings_.publish.empty()) {
    // No list given: every named channel of the device.
    RouterReply names = ask(device.number, "LIST C");
    if (names.router != 0) {
      setOnline(device, false, now);
      return false;
    }
    PublishList all;
    all.device = device.number;
    if (names.outcome == 0)
      all.channels = listedNames(names.text, device.separator);
    lists.push_back(all);
  }
  for (const PublishList &list : lists) {
    Group group;
    group.intervalMs = list.intervalMs != 0 ? list.intervalMs : settings_.pollMs;
    group.dueMs = now;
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
      if (!discoverChannel(device, spec, channel, exists)) {
        setOnline(device, false, now);
        return false;
      }
      if (exists)
        group.channels.push_back(channel);
    }
    if (!group.channels.empty())
      device.groups.push_back(std::move(group));
  }

  RouterReply monitors = ask(device.number, "LIST Z");
  if (monitors.router != 0) {
    setOnline(device, false, now);
    return false;
  }
  if (monitors.outcome == 0) {
    for (const std::string &name : listedNames(monitors.text, device.separator)) {
      Channel channel;
      bool exists = false;
      if (!discoverChannel(device, name, channel, exists)) {
        setOnline(device, false, now);
        return false;
      }
      if (exists)
        device.monitors[channel.full] = channel.topicName;
    }
  }
  device.alarmsDueMs = now;
  device.discovered = true;
  filter_.reset();
  setOnline(device, true, now);
  return true;
}

void Bridge::publishSample(Device &device, const Channel &channel, const Sample &sample, uint32_t now) {
  // A module that is busy has no value yet, which is no news: it is asked again next time.
  if (sample.router == 0 && sample.outcome == codes::outcome::kBusy)
    return;
  if (!filter_.admit(std::to_string(device.number) + "/" + channel.topicName, sample, now))
    return;
  ++stats_.values;
  publishRetained(deviceTopic(device.number) + "/value/" + channel.topicName,
                  valuePayload(sample, channel.unit, sample.ok() ? "" : sample.router != 0 ? std::string(QVLRouteText(sample.router)) : outcomeText(sample.outcome)),
                  0);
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
