#include "services/mqtt/device_worker.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "client/reply_reader.h"
#include "platform/clock.h"
#include "platform/codes.h"
#include "qvl/qvlroute.h"
#include "services/mqtt/wall_clock.h"

namespace qvl::mqtt {

namespace {

constexpr uint32_t kFirstRetryMs = 1000;
constexpr uint32_t kLastRetryMs = 30000;
// A range of more channels than a device holds is not read as one.
constexpr long kMostChannelsInRange = 3000;

bool due(uint32_t dueMs, uint32_t now) { return static_cast<int32_t>(now - dueMs) >= 0; }

uint32_t untilDue(uint32_t dueMs, uint32_t now) {
  int32_t left = static_cast<int32_t>(dueMs - now);
  return left > 0 ? static_cast<uint32_t>(left) : 0;
}

// The router failed the command: the device is not there (it could not start, ended, or
// the router went away).
bool lost(const client::Status &s) { return s.source == client::Source::kRouter; }
bool timedOut(const client::Status &s) { return s.is(client::ClientCode::kNoReplyInTime); }
bool stopped(const client::Status &s) { return s.is(client::ClientCode::kStopped); }

// What a read gives a value message: the router's code (a reply that did not come in
// time counts as the router's "no reply yet"), or the device's outcome; -1 when the reply
// could not be read.
Sample sampleOf(const client::Value &value) {
  Sample sample;
  sample.wallMs = value.wallMs != 0 ? static_cast<uint64_t>(value.wallMs) : wallClockMs();
  const client::Status &s = value.status;
  switch (s.source) {
  case client::Source::kNone: sample.text = value.text; break;
  case client::Source::kDevice: sample.outcome = s.code; break;
  case client::Source::kRouter: sample.router = static_cast<int16_t>(s.code); break;
  case client::Source::kClient:
    if (timedOut(s))
      sample.router = QVL_ROUTE_NOT_READY;
    else
      sample.outcome = -1;
    break;
  }
  return sample;
}

std::string attribute(const client::Shown &shown, char letter) {
  auto it = shown.attributes.find(letter);
  return it == shown.attributes.end() ? "" : it->second;
}

// Why a reply did not tell what was asked, for the log and the status topic.
std::string failure(const std::string &command, const client::Status &status, const std::string &reply) {
  std::string why = command + ": " + status.describe();
  if (status.is(client::ClientCode::kReplyShape) && !reply.empty())
    why += " ('" + reply + "')";
  return why;
}

} // namespace

DeviceWorker::DeviceWorker(int16_t number, const Settings &settings, const client::Connection &router,
                           Outbox &outbox, RequestBook &book, AlarmDesk &desk, std::string deviceTopic)
    : number_(number), settings_(settings), session_(router.device(number)), outbox_(outbox), book_(book), desk_(desk),
      topic_(std::move(deviceTopic)), filter_(settings.deadband, settings.everyMs) {}

DeviceWorker::~DeviceWorker() { stop(); }

void DeviceWorker::start() { thread_ = std::thread([this] { run(); }); }

void DeviceWorker::stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  woken_.notify_all();
  if (thread_.joinable())
    thread_.join();
}

void DeviceWorker::submit(Request request) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    requests_.push_back(std::move(request));
  }
  woken_.notify_all();
}

// One iteration: the requests that arrived, then the device's due reads (requests again
// between them), then a wait until the next read is due, a request arrives or the bridge
// stops.
void DeviceWorker::run() {
  for (;;) {
    uint32_t wait = turn();
    std::unique_lock<std::mutex> guard(lock_);
    woken_.wait_for(guard, std::chrono::milliseconds(wait), [&] { return stopping_ || !requests_.empty(); });
    if (stopping_)
      return;
  }
}

uint32_t DeviceWorker::turn() {
  serveRequests();
  uint32_t now = monotonicMs();
  if (!discovered_) {
    if (!due(retryDueMs_, now) || !discover(now))
      return untilDue(retryDueMs_, monotonicMs());
  }
  uint32_t next = settings_.pollMs;
  // By index: a range whose reply is too long is split in two, adding a group.
  for (size_t g = 0; g < groups_.size(); ++g) {
    serveRequests();
    if (!discovered_)
      break; // a command met the router failing
    now = monotonicMs();
    if (due(groups_[g].dueMs, now) && !poll(groups_[g], now))
      break;
    next = std::min(next, untilDue(groups_[g].dueMs, monotonicMs()));
  }
  if (!discovered_)
    return untilDue(retryDueMs_, monotonicMs());
  // ALARMS also names unnamed monitor channels, so every device is asked.
  now = monotonicMs();
  if (due(alarmsDueMs_, now))
    pollAlarms(now);
  if (!discovered_)
    return untilDue(retryDueMs_, monotonicMs());
  return std::min(next, untilDue(alarmsDueMs_, monotonicMs()));
}

void DeviceWorker::serveRequests() {
  for (;;) {
    Request request;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (requests_.empty() || stopping_)
        return;
      request = std::move(requests_.front());
      requests_.pop_front();
    }
    // It may have waited behind other commands of this device.
    if (request.expiryS && static_cast<uint64_t>(static_cast<uint32_t>(monotonicMs() - request.receivedMs)) >=
                               static_cast<uint64_t>(*request.expiryS) * 1000) {
      book_.expired(request);
      continue;
    }
    runRequest(request);
  }
}

void DeviceWorker::runRequest(const Request &request) {
  outbox_.count(Count::kCommands);
  client::Reply reply = session_.command(request.payload);
  if (stopped(reply.status))
    return; // the bridge stops: nobody will learn more
  Answer answer;
  answer.text = reply.text;
  answer.router = reply.routerCode;
  if (timedOut(reply.status))
    answer.router = QVL_ROUTE_NOT_READY;
  // The outcome carried with the reply; judged from its text when none came.
  answer.outcome = reply.outcome >= 0                                     ? reply.outcome
                   : reply.status.source == client::Source::kDevice       ? reply.status.code
                   : reply.status.ok()                                    ? 0
                                                                          : -1;
  if (lost(reply.status))
    setOnline(false, monotonicMs());
  book_.answered(request, answer);
}

void DeviceWorker::retryLater(uint32_t now) {
  discovered_ = false;
  backoffMs_ = backoffMs_ == 0 ? kFirstRetryMs : std::min(backoffMs_ * 2, kLastRetryMs);
  retryDueMs_ = now + backoffMs_;
}

void DeviceWorker::setOnline(bool online, uint32_t now) {
  if (!online) {
    retryLater(now);
  } else {
    backoffMs_ = 0;
    problem_.clear();
  }
  outbox_.setStatus(topic_ + "/status", online ? "online" : "offline");
}

void DeviceWorker::cannotLearn(const std::string &why, uint32_t now) {
  // The router answers for the device, but nothing of it can be published: said where
  // people look, and tried again as after a failure (the device may be set up anew).
  retryLater(now);
  if (why != problem_)
    std::fprintf(stderr, "qvlmqtt: device %d: its channels cannot be learnt, nothing of it is published: %s\n",
                 number_, why.c_str());
  problem_ = why;
  outbox_.setStatus(topic_ + "/status", "error: its channels cannot be learnt: " + why);
}

DeviceWorker::Channel DeviceWorker::channelOf(const std::string &full, const std::string &name,
                                              const std::string &unit) const {
  Channel out;
  out.full = full;
  out.unit = unit;
  out.topicName = client::isNameWord(name) ? name : full;
  out.topic = topic_ + "/value/" + out.topicName;
  return out;
}

int64_t DeviceWorker::staleBound(const Channel &channel, uint32_t pollMs) const {
  // A channel's own bound may be given by its name or by its number.
  return settings_.stale.boundMs(number_, {channel.topicName, channel.full}, pollMs);
}

bool DeviceWorker::discover(uint32_t now) {
  groups_.clear();
  // Whether the router answers for the device, and the settings its replies are read with.
  client::Result<client::ReplyForm> form = session_.form();
  if (stopped(form.status))
    return false;
  if (lost(form.status) || timedOut(form.status)) {
    setOnline(false, now);
    return false;
  }
  if (!form.ok()) {
    cannotLearn(failure("DCONFIG", form.status, form.reply), now);
    return false;
  }

  std::vector<Group> groups;
  if (settings_.publish.empty()) {
    // Every named ordinary channel; a list longer than one reply is read slot by slot.
    client::Result<std::vector<client::Channel>> named = session_.channels();
    if (stopped(named.status))
      return false;
    if (lost(named.status) || timedOut(named.status)) {
      setOnline(false, now);
      return false;
    }
    if (!named.ok()) {
      bool tooLong = named.status == client::Status::device(codes::outcome::kReplyTooLong);
      cannotLearn(tooLong && session_.form().value.prefix.empty()
                      ? "its names do not fit one reply, and its channels have no numbers (channel prefix empty)"
                      : failure("LIST C", named.status, named.reply),
                  now);
      return false;
    }
    Group all;
    all.intervalMs = settings_.pollMs;
    for (const client::Channel &c : named.value)
      if (attribute(c.shown, 'E') != "0")
        all.channels.push_back(channelOf(c.shown.channel, c.name, attribute(c.shown, 'U')));
    groups.push_back(std::move(all));
  }
  for (const PublishList &list : settings_.publish) {
    if (list.device != number_)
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
      client::Result<client::Shown> shown = session_.show(spec);
      if (stopped(shown.status))
        return false;
      if (lost(shown.status) || timedOut(shown.status)) {
        setOnline(false, now);
        return false;
      }
      bool enabled = shown.ok() && attribute(shown.value, 'E') != "0";
      if (enabled)
        group.channels.push_back(channelOf(shown.value.channel, attribute(shown.value, 'N'), attribute(shown.value, 'U')));
      else if (group.range.empty())
        std::fprintf(stderr, "qvlmqtt: device %d: %s is not published: %s\n", number_, spec.c_str(),
                     shown.ok() ? "it is disabled" : failure("SHOW", shown.status, shown.reply).c_str());
    }
    groups.push_back(std::move(group));
  }
  uint64_t wall = wallClockMs();
  for (Group &group : groups) {
    if (group.channels.empty())
      continue;
    group.dueMs = now;
    for (const Channel &channel : group.channels)
      outbox_.watch(channel.topic, staleBound(channel, group.intervalMs), channel.unit, wall);
    groups_.push_back(std::move(group));
  }
  bool listed = settings_.publish.empty() || std::any_of(settings_.publish.begin(), settings_.publish.end(),
                                                       [&](const PublishList &l) { return l.device == number_; });
  if (groups_.empty() && listed)
    std::fprintf(stderr, "qvlmqtt: device %d has no channel to publish%s\n", number_,
                 settings_.publish.empty() ? " (none is named)" : "");
  alarmsDueMs_ = now;
  // The device may have been set up anew: its monitors are asked what they are again.
  monitors_.clear();
  newest_.clear();
  discovered_ = true;
  filter_.reset();
  setOnline(true, now);
  return true;
}

void DeviceWorker::publishSample(const Channel &channel, const Sample &sample) {
  if (sample.ok())
    if (std::optional<double> number = numberOf(sample.text))
      newest_[channel.full] = *number;
  bool liveAgain = outbox_.read(channel.topic, sample);
  // A module that is busy has no value yet, which is no news: it is asked again next
  // time (and the value turns stale should that last).
  if (sample.router == 0 && sample.outcome == codes::outcome::kBusy)
    return;
  uint32_t now = monotonicMs();
  if (liveAgain)
    filter_.note(channel.topicName, sample, now);
  else if (!filter_.admit(channel.topicName, sample, now))
    return;
  outbox_.publishValue(channel.topic, sample, channel.unit);
}

bool DeviceWorker::pollRange(Group &group, uint32_t now, bool &done) {
  done = false;
  std::vector<client::Value> values = session_.read({group.range}, false);
  for (const client::Value &v : values) {
    if (stopped(v.status))
      return false;
    if (lost(v.status)) {
      setOnline(false, now);
      return false;
    }
  }
  if (values.size() == 1 && values[0].status == client::Status::device(codes::outcome::kReplyTooLong) &&
      group.channels.size() > 1) {
    splitRange(group);
    return false;
  }
  bool whole = values.size() == group.channels.size() &&
               std::all_of(values.begin(), values.end(), [](const client::Value &v) { return v.ok(); });
  if (whole) {
    for (size_t i = 0; i < values.size(); ++i)
      publishSample(group.channels[i], sampleOf(values[i]));
    done = true;
  }
  // Else a failure inside the range, or channels changed since they were learnt: each
  // channel is read by itself this time, so each gets its own outcome.
  return true;
}

bool DeviceWorker::poll(Group &group, uint32_t now) {
  // The next turn on the group's own grid; turns that passed while the device was busy
  // are not made up.
  uint32_t late = now - group.dueMs;
  group.dueMs += group.intervalMs * (late / group.intervalMs + 1);
  if (!group.range.empty()) {
    bool done = false;
    if (!pollRange(group, now, done))
      return false;
    if (done)
      return true;
  }
  for (const Channel &channel : group.channels) {
    client::Value value = session_.readOne(channel.full, false);
    if (stopped(value.status))
      return false;
    if (lost(value.status)) {
      setOnline(false, now);
      return false;
    }
    publishSample(channel, sampleOf(value));
    // Commands wait for one read at most.
    serveRequests();
    if (!discovered_)
      return false;
  }
  return true;
}

void DeviceWorker::splitRange(Group &group) {
  // The range's values do not fit one reply: it becomes two ranges of half the channels
  // each, read from the next pass on (and split again while they do not fit).
  size_t half = group.channels.size() / 2;
  Group second = group;
  second.channels.assign(group.channels.begin() + static_cast<long>(half), group.channels.end());
  group.channels.resize(half);
  group.range = group.channels.front().full + "-" + group.channels.back().full;
  second.range = second.channels.front().full + "-" + second.channels.back().full;
  groups_.push_back(std::move(second));
}

void DeviceWorker::pollAlarms(uint32_t now) {
  alarmsDueMs_ = now + settings_.pollMs;
  client::Result<client::Alarms> tripped = session_.alarms();
  if (lost(tripped.status)) {
    setOnline(false, now);
    return;
  }
  if (!tripped.ok())
    return; // asked again next time
  if (desk_.on()) {
    observeAlarms(tripped.value);
    return;
  }
  // Each tripped monitor by its name (its full number when it has none); one that tripped
  // before stays listed, cleared, once it no longer is.
  std::map<std::string, bool> state;
  for (const auto &[name, was] : alarms_)
    state[name] = false;
  for (const client::Alarms::Monitor &m : tripped.value.monitors)
    state[client::isNameWord(m.name) ? m.name : m.number] = true;
  uint64_t wall = wallClockMs();
  for (const auto &[name, on] : state) {
    auto before = alarms_.find(name);
    if (before != alarms_.end() && before->second == on)
      continue;
    alarms_[name] = on;
    outbox_.count(Count::kAlarms);
    outbox_.publishRetained(topic_ + "/alarm/" + name, alarmPayload(on, wall), 1);
  }
}

// A monitor newly tripped is asked what it is (its type, trip level and input) and its
// input is read (the newest value published of it when that read fails), so that the
// alarm says what tripped; one that stays tripped costs nothing more (one whose SHOW
// failed is asked again next time).
alarms::Tripped DeviceWorker::describeMonitor(const client::Alarms::Monitor &monitor, bool &described) {
  alarms::Tripped t;
  t.monitor = monitor.number;
  t.name = client::isNameWord(monitor.name) && monitor.name != monitor.number ? monitor.name : "";
  client::Result<client::Shown> shown = session_.show(monitor.number, "TSC");
  described = shown.ok();
  if (!described)
    return t;
  std::string type = attribute(shown.value, 'T');
  t.kind = type == "H" ? "high" : type == "L" ? "low" : "";
  t.limit = numberOf(attribute(shown.value, 'S'));
  std::string input = attribute(shown.value, 'C');
  if (input.empty() || input == "N")
    return t;
  t.input = input;
  client::Value read = session_.readOne(input, false);
  if (read.ok() && read.number)
    t.value = read.number;
  else if (auto newest = newest_.find(input); newest != newest_.end())
    t.value = newest->second;
  return t;
}

void DeviceWorker::observeAlarms(const client::Alarms &now) {
  std::map<std::string, alarms::Tripped> known;
  std::vector<alarms::Tripped> tripped;
  for (const client::Alarms::Monitor &m : now.monitors) {
    auto seen = monitors_.find(m.number);
    bool described = true;
    alarms::Tripped t = seen != monitors_.end() ? seen->second : describeMonitor(m, described);
    if (described)
      known[m.number] = t;
    tripped.push_back(std::move(t));
  }
  monitors_ = std::move(known);
  desk_.observe(number_, tripped);
}

} // namespace qvl::mqtt
