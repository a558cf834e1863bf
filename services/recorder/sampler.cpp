#include "services/recorder/sampler.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "client/command_words.h"
#include "platform/codes.h"
#include "qvl/qvlroute.h"

namespace qvl::rec {

namespace {

using codes::outcome::kBusy; // the module has no current value yet
constexpr int kReplyTooLong = 30;   // the values would not fit in one reply
constexpr int kFirstRetryMs = 5, kLongestRetryMs = 50;
// Pauses before the router is looked for again after it was not there.
constexpr int64_t kFirstBackoffMs = 100, kLongestBackoffMs = 5000;

std::string fullNumber(const std::string &prefix, int channel) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d", channel);
  return prefix + buffer;
}

// A range item's two channel numbers (the last four digits of each full number).
std::pair<int, int> rangeOf(const std::string &text) {
  constexpr int kLastChannel = 2999; // slot 29, index 99
  size_t dash = text.find('-');
  return {std::stoi(text.substr(0, dash)) % 10000, std::min(std::stoi(text.substr(dash + 1)) % 10000, kLastChannel)};
}

struct ChannelInfo {
  std::string number, name, unit, enabled;
  bool isEnabled() const { return enabled != "0"; }
};

bool routerDown(const client::Status &status) {
  return status.source == client::Source::kRouter &&
         (status.code == QVL_ROUTE_UNREACHABLE || status.code == QVL_ROUTE_CONNECTION_LOST);
}

// The router's or the client's failure: the read could not reach the device, or gave up
// waiting. The rest of the tick fails the same way.
bool noWayToDevice(const client::Status &status) {
  return status.source == client::Source::kRouter || status.is(client::ClientCode::kNoReplyInTime) ||
         status.is(client::ClientCode::kStopped);
}

} // namespace

std::vector<Group> groupSelections(const std::vector<Selection> &selections, uint32_t defaultIntervalMs) {
  std::vector<Group> groups;
  for (const Selection &s : selections) {
    uint32_t interval = s.intervalMs.value_or(defaultIntervalMs);
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const Group &g) { return g.device == s.device && g.intervalMs == interval; });
    if (it == groups.end()) {
      groups.push_back(Group{s.device, {}, interval});
      it = groups.end() - 1;
    }
    it->items.insert(it->items.end(), s.items.begin(), s.items.end());
  }
  return groups;
}

void addCounters(Counters &into, const Counters &from) {
  into.samples += from.samples;
  into.failures += from.failures;
  for (const auto &[code, n] : from.failuresByCode)
    into.failuresByCode[code] += n;
  for (const auto &[label, value] : from.last)
    into.last[label] = value;
}

Sampler::Sampler(client::Device &device, SampleWriter &writer, Group group, const services::StaleBounds &bounds)
    : device_(device), writer_(writer), group_(std::move(group)), bounds_(bounds) {
  provisionalTargets();
}

// A channel's own bound (Stale<n>=) may name it by name or by full number.
int64_t Sampler::staleBound(const std::string &name, const std::string &number) const {
  return bounds_.boundMs(group_.device, {name, number}, group_.intervalMs);
}

Sampler::Target Sampler::aloneTarget(const Item &item) {
  Target t;
  t.ref = item.text;
  t.label = std::to_string(group_.device) + ":" + item.text;
  t.alone = true;
  Series s;
  s.device = group_.device;
  (item.kind == ItemKind::kName ? s.name : s.number) = item.text;
  t.series = writer_.addSeries(s);
  t.staleMs = staleBound(s.name, s.number);
  return t;
}

// Before the device has been reached, each item stands for itself (a range as one).
void Sampler::provisionalTargets() {
  targets_.clear();
  runs_.clear();
  for (const Item &item : group_.items) {
    runs_.push_back(Run{targets_.size(), 1});
    targets_.push_back(aloneTarget(item));
  }
}

client::Status Sampler::resolve() {
  resolving_ = true;
  client::Status rc = lookUp();
  resolving_ = false;
  for (auto [wall, mono] : missedWhileResolving_)
    missedRows(wall, mono, *missedCounters_);
  missedWhileResolving_.clear();
  return rc;
}

client::Status Sampler::lookUp() {
  client::Result<client::ReplyForm> form = device_.form();
  if (!form.ok())
    return form.status;
  prefix_ = form.value.prefix.empty() ? (group_.device < 100 ? std::to_string(group_.device) : "0") : form.value.prefix;
  splittable_ = client::separatorSplitsValues(form.value.separator);

  std::vector<Target> targets;
  std::set<int> unreadable; // channels a range read skips: missing, reserved or disabled
  std::set<int> seen;
  // Name, enabled flag and unit, one attribute a SHOW: a reply of one attribute reads the
  // same under any separator, also an empty one. A channel the device does not know (or
  // whose reply does not read) gives nothing; status is set when the device was not
  // reached.
  auto show = [&](const std::string &ref, client::Status &status) -> std::optional<ChannelInfo> {
    ChannelInfo info;
    for (char attribute : {'N', 'E', 'U'}) {
      client::Result<client::Shown> got = device_.show(ref, std::string(1, attribute));
      if (noWayToDevice(got.status))
        status = got.status;
      auto value = got.value.attributes.find(attribute);
      if (!got.ok() || value == got.value.attributes.end() || got.value.channel.size() < 4)
        return std::nullopt;
      info.number = got.value.channel;
      (attribute == 'N' ? info.name : attribute == 'U' ? info.unit : info.enabled) = value->second;
    }
    return info;
  };
  auto add = [&](const ChannelInfo &info, bool alone) {
    Target t;
    t.channel = std::stoi(info.number.substr(info.number.size() - 4));
    if (!seen.insert(*t.channel).second)
      return;
    t.ref = info.number;
    t.label = std::to_string(group_.device) + ":" + (info.name.empty() ? info.number : info.name);
    t.alone = alone || !info.isEnabled();
    t.series = writer_.addSeries(Series{group_.device, t.channel, info.number, info.name, info.unit});
    t.staleMs = staleBound(info.name, info.number);
    targets.push_back(std::move(t));
  };
  for (const Item &item : group_.items) {
    client::Status status;
    if (item.kind == ItemKind::kRange) {
      auto [first, last] = rangeOf(item.text);
      size_t before = targets.size();
      for (int c = first; c <= last; ++c) {
        auto info = show(fullNumber(prefix_, c), status);
        if (!status.ok())
          return status;
        if (info && info->isEnabled())
          add(*info, false);
        else
          unreadable.insert(c);
      }
      if (targets.size() == before) {
        if (warned_.insert(item.text).second)
          std::fprintf(stderr, "qvlrec: device %d: no readable channel in %s\n", group_.device, item.text.c_str());
      }
      continue;
    }
    auto info = show(item.text, status);
    if (!status.ok())
      return status;
    if (info) {
      add(*info, false);
      if (!info->isEnabled())
        unreadable.insert(std::stoi(info->number.substr(info->number.size() - 4)));
      continue;
    }
    // The device does not know it now; its reads will say why, row by row.
    targets.push_back(aloneTarget(item));
  }
  targets_ = std::move(targets);
  buildRuns(unreadable);
  resolved_ = true;
  resolvedConnection_ = device_.connections();
  return client::Status{};
}

// Channels read together are neighbours on the device: nothing that a range read would
// return lies between them unless it is recorded too.
void Sampler::buildRuns(const std::set<int> &unreadable) {
  std::stable_sort(targets_.begin(), targets_.end(), [](const Target &a, const Target &b) {
    if (a.alone != b.alone)
      return !a.alone;
    return a.channel.value_or(0) < b.channel.value_or(0);
  });
  bool splittable = splittable_;
  runs_.clear();
  for (size_t i = 0; i < targets_.size(); ++i) {
    const Target &t = targets_[i];
    bool joins = false;
    if (splittable && !t.alone && !runs_.empty() && i > 0 && !targets_[i - 1].alone) {
      joins = true;
      for (int c = *targets_[i - 1].channel + 1; c < *t.channel && joins; ++c)
        joins = unreadable.count(c) > 0;
    }
    if (joins)
      ++runs_.back().count;
    else
      runs_.push_back(Run{i, 1});
  }
}

void Sampler::row(size_t target, const Got *value, int outcome, Source source) {
  Sample s;
  s.wallMs = wallMs_;
  s.monoMs = monoMs_;
  s.series = targets_[target].series;
  s.outcome = outcome;
  s.source = source;
  s.staleBoundMs = targets_[target].staleMs;
  if (value) {
    s.value = value->number;
    s.text = value->text;
    s.alarm = value->alarm;
  }
  Counters &c = *counters_;
  ++c.samples;
  if (outcome != 0 || source != Source::kDevice) {
    ++c.failures;
    std::string key = source == Source::kDevice ? std::to_string(outcome)
                                                : std::string(sourceName(source)) + " " + std::to_string(outcome);
    ++c.failuresByCode[key];
  } else if (value) {
    char buffer[32];
    if (value->number)
      std::snprintf(buffer, sizeof buffer, "%g", *value->number);
    c.last[targets_[target].label] = (value->number ? std::string(buffer) : value->text) + value->alarm;
  }
  rows_.push_back(std::move(s));
}

void Sampler::fail(size_t target, const client::Status &status) {
  switch (status.source) {
  case client::Source::kNone:
    return;
  case client::Source::kDevice:
    row(target, nullptr, status.code, Source::kDevice);
    return;
  case client::Source::kRouter:
    row(target, nullptr, status.code, Source::kRouter);
    return;
  case client::Source::kClient:
    if (status.is(client::ClientCode::kStopped))
      stopped_ = true; // the recorder is stopping: this tick ends here
    else if (status.is(client::ClientCode::kNoReplyInTime))
      row(target, nullptr, code::kNoReplyInTime, Source::kRecorder);
    else
      row(target, nullptr, code::kNotUnderstood, Source::kRecorder);
    return;
  }
}

int Sampler::outcomeOf(const client::Status &status) {
  if (status.code != client::kFailedWithoutCode)
    return status.code;
  client::Reply report = device_.command("REPORT");
  client::Result<client::ReplyForm> form = device_.form();
  if (!report.ok() || !form.ok())
    return client::kFailedWithoutCode;
  client::Parsed<int> outcome = client::reportReply(report.text, form.value);
  return outcome.fits() ? outcome.value : client::kFailedWithoutCode;
}

// A busy channel is asked again after a pause (growing to kLongestRetryMs) while the
// tick's deadline allows; false when it does not.
bool Sampler::waitForBusy(int &retryMs) {
  if (clockMs(CLOCK_MONOTONIC) + retryMs >= deadlineMs_)
    return false;
  poll(nullptr, 0, retryMs);
  retryMs = std::min(retryMs * 2, kLongestRetryMs);
  return true;
}

bool Sampler::readRun(const Run &run, client::Status &failure) {
  size_t i = run.first, end = run.first + run.count;
  size_t aloneUntil = 0; // after a failure of a whole range, its channels are read one at a time
  int retryMs = kFirstRetryMs;
  // The channels i .. j-1 are read one at a time from now on: their range reply cannot
  // be taken apart (a value that is empty, or a separator that runs values together),
  // which needs no new look at the device.
  auto readAlone = [&](size_t j) {
    for (size_t k = i; k < j; ++k)
      targets_[k].alone = true;
    aloneUntil = j;
  };
  while (i < end) {
    bool one = targets_[i].alone || i < aloneUntil;
    size_t j = one ? i + 1 : std::min(end, i + perCommand_);
    one = one || j - i == 1;
    std::string spec = targets_[i].ref + (one ? "" : "-" + targets_[j - 1].ref);
    std::vector<client::Value> got = device_.read({spec});
    size_t good = 0; // values read, before a failure
    while (good < got.size() && got[good].ok())
      ++good;
    const client::Status failed = good < got.size() ? got[good].status : client::Status{};
    if (noWayToDevice(failed)) {
      // Everything of this read and after it in the tick fails with the same code.
      for (size_t k = i; k < end; ++k)
        fail(k, failed);
      failure = failed;
      if (!failed.is(client::ClientCode::kNoReplyInTime))
        resolved_ = false; // a device started afresh or a new router: look again
      return false;
    }
    if (good == 0 && !failed.ok() && !one) {
      if (failed.source == client::Source::kDevice && failed.code == kReplyTooLong)
        perCommand_ = std::max<size_t>(1, (j - i) / 2);
      else if (failed.source == client::Source::kDevice)
        aloneUntil = j; // which channel failed is not said: ask each
      else
        readAlone(j);
      continue;
    }
    bool fits = good <= j - i && (!failed.ok() || good == j - i) && got.size() <= good + 1;
    for (size_t k = 0; fits && k < good; ++k)
      fits = got[k].channel.empty() || got[k].channel == targets_[i + k].ref || !targets_[i + k].channel;
    if (!fits && !one) {
      readAlone(j);
      continue;
    }
    if (!fits || failed.source == client::Source::kClient) {
      fail(i, failed.ok() ? client::Status::client(client::ClientCode::kReplyShape) : failed);
      if (failed.ok() || failed.is(client::ClientCode::kReplyShape))
        resolved_ = false; // the device's channels or reply form changed: look again
      ++i;
      continue;
    }
    for (size_t k = 0; k < good; ++k) {
      const client::Value &v = got[k];
      Got value;
      if (v.number && std::isfinite(*v.number))
        value.number = v.number;
      else
        value.text = v.text;
      for (const client::AlarmMark &mark : v.alarms)
        value.alarm += (mark.high ? "/" : "\\") + mark.monitor;
      row(i + k, &value, 0, Source::kDevice);
    }
    i += good;
    if (!failed.ok()) {
      int outcome = outcomeOf(failed);
      if (outcome == kBusy && waitForBusy(retryMs))
        continue;
      row(i, nullptr, outcome, Source::kDevice);
      ++i;
    }
  }
  return true;
}

// Also called while a tick of this sampler waits for a reply: it leaves the tick's state alone.
void Sampler::missed(int64_t wallMs, int64_t monoMs, Counters &counters) {
  if (resolving_) {
    missedWhileResolving_.emplace_back(wallMs, monoMs);
    missedCounters_ = &counters;
    return;
  }
  missedRows(wallMs, monoMs, counters);
}

void Sampler::missedRows(int64_t wallMs, int64_t monoMs, Counters &counters) {
  std::vector<Sample> rows(targets_.size());
  for (size_t k = 0; k < targets_.size(); ++k) {
    Sample &s = rows[k];
    s.wallMs = wallMs;
    s.monoMs = monoMs;
    s.series = targets_[k].series;
    s.outcome = code::kTickMissed;
    s.source = Source::kRecorder;
    s.staleBoundMs = targets_[k].staleMs;
  }
  counters.samples += rows.size();
  counters.failures += rows.size();
  counters.failuresByCode[std::string(sourceName(Source::kRecorder)) + " " + std::to_string(code::kTickMissed)] +=
      rows.size();
  writer_.push(rows);
}

void Sampler::tick(int64_t wallMs, int64_t monoMs, int64_t deadlineMonoMs, Counters &counters) {
  wallMs_ = wallMs;
  monoMs_ = monoMs;
  deadlineMs_ = deadlineMonoMs;
  counters_ = &counters;
  rows_.clear();
  stopped_ = false;
  client::Status rc;
  if (unreachable_.source == client::Source::kRouter && monoMs < retryAtMs_) {
    rc = unreachable_; // the router was not there: it is asked again after the back-off
  } else if (!resolved_ || resolvedConnection_ != device_.connections()) {
    rc = resolve();
    if (!rc.ok() && !resolved_ && targets_.empty())
      provisionalTargets();
  }
  if (!rc.ok()) {
    if (routerDown(rc))
      resolved_ = false;
    for (size_t k = 0; k < targets_.size(); ++k)
      fail(k, rc);
  } else {
    for (size_t r = 0; r < runs_.size(); ++r) {
      client::Status failure;
      if (!readRun(runs_[r], failure)) {
        for (size_t rest = r + 1; rest < runs_.size(); ++rest)
          for (size_t k = runs_[rest].first; k < runs_[rest].first + runs_[rest].count; ++k)
            fail(k, failure);
        break;
      }
    }
  }
  // A new connection was made during the reads: the devices may have started again.
  if (device_.connections() != resolvedConnection_)
    resolved_ = false;
  if (rc.source == client::Source::kRouter && rc.code == QVL_ROUTE_UNREACHABLE) {
    if (monoMs >= retryAtMs_) {
      backoffMs_ = backoffMs_ == 0 ? kFirstBackoffMs : std::min(backoffMs_ * 2, kLongestBackoffMs);
      retryAtMs_ = monoMs + backoffMs_;
    }
    unreachable_ = rc;
  } else {
    backoffMs_ = 0;
    unreachable_ = client::Status{};
  }
  // A tick cut short by a stop is left out whole: readers see whole ticks only.
  if (stopped_)
    rows_.clear();
  writer_.push(rows_);
}

} // namespace qvl::rec
