/*
 * Runs, per device, a worker thread that owns the device's client session. Each interval it polls
 * the watched channels and the alarm list, runs commands other threads queue between those reads,
 * and publishes changed samples to the event hub. A second thread only tracks stale bounds and
 * publishes transitions, never talking to the device. All shared state sits under mutex_. The
 * worker drops the lock around every device exchange and retakes it before recording the result,
 * so callers of watch, read, samples or command never wait on a slow reply. wake_ rouses the
 * worker, changed_ the waiting readers, and staleWake_ the stale clock.
 */
#include "services/web/poller.h"

#include <cctype>
#include <charconv>

#include <nlohmann/json.hpp>

#include "platform/codes.h"
#include "services/web/codes.h"
#include "services/web/events.h"
#include "services/web/json.h"
#include "services/web/metrics.h"
#include "services/web/staleness_config.h"

namespace qvl::web {
namespace {

// A busy reply is not a counted read: pollChannel marks the sample busy and returns without
// touching its value or serial.
constexpr int kModuleBusy = codes::outcome::kBusy; // no current value yet: asked again next cycle

int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The session is given the poller's stop_ flag. failureOf maps the client's stopped code to
// kNoReply, the same as a timeout.
client::Options sessionOptions(int timeoutMs, const std::atomic<bool> *stop) {
  client::Options options;
  options.timeoutMs = timeoutMs;
  options.stop = stop;
  return options;
}

std::string upper(std::string text) {
  for (char &c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

} // namespace

// Success gives {0, 0} and a device code becomes the outcome. A router code or a client failure
// leaves outcome -1. A timeout or stop becomes router code kNoReply, and any other client failure
// gives router code 0, which count then records nowhere.
Failure failureOf(const client::Status &status) {
  switch (status.source) {
  case client::Source::kNone: return {};
  case client::Source::kDevice: return {status.code, 0};
  case client::Source::kRouter: return {-1, status.code};
  case client::Source::kClient:
    if (status.is(client::ClientCode::kNoReplyInTime) || status.is(client::ClientCode::kStopped))
      return {-1, kNoReply};
    return {-1, 0}; // a reply not of the command's form, or a word it cannot send
  }
  return {-1, 0};
}

// thread_ and clock_ are declared last, so both threads start only after every member they use is
// built. bounds_ falls back to webStaleBounds when the options carry none.
Poller::Poller(int16_t device, PollerOptions options, EventHub &hub, Counters &counters)
    : device_(device), options_(options), hub_(hub), counters_(counters),
      session_(device, sessionOptions(options.commandTimeoutMs, &stop_)), bounds_(options.stale ? *options.stale : webStaleBounds()), thread_([this] { run(); }),
      clock_([this] { watchStale(); }) {}

// Under the lock it marks each queued job done with ran still false, so blocked withSession
// callers return false. It then wakes all three condition variables so every wait sees stop_, and
// joins both threads.
Poller::~Poller() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    for (auto &job : jobs_)
      job->done = true;
    jobs_.clear();
  }
  wake_.notify_all();
  changed_.notify_all();
  staleWake_.notify_all();
  thread_.join();
  clock_.join();
}

// Caller holds mutex_. Only channels new to interest_ count against maxChannels, and a refused
// call changes nothing. Example: with 250 watched, maxChannels 256 and 8 channels of which 3 are
// known, 5 are added for 255, which is accepted. until only ever moves later.
bool Poller::touch(const std::vector<std::string> &channels, SteadyTime until) {
  size_t added = 0;
  for (auto &c : channels)
    added += interest_.count(c) == 0;
  if (interest_.size() + added > options_.maxChannels)
    return false;
  for (auto &c : channels) {
    auto &i = interest_[c];
    if (i.until < until)
      i.until = until;
  }
  return true;
}

bool Poller::watch(const std::vector<std::string> &channels, bool alarms) {
  std::lock_guard lock(mutex_);
  // A default time point leaves each expiry as it was, since the watchers count alone keeps these
  // channels alive.
  if (!touch(channels, SteadyTime{}))
    return false;
  for (auto &c : channels)
    ++interest_[c].watchers;
  if (alarms)
    ++alarmInterest_.watchers;
  // urgent_ makes the worker read the new channels now instead of at the next cycle.
  urgent_ = true;
  wake_.notify_all();
  return true;
}

// Counts never drop below zero. A channel left with no watchers stays until its until time passes
// and dueChannels drops it. A channel only ever watched has a default until, so that happens on
// the next pass.
void Poller::unwatch(const std::vector<std::string> &channels, bool alarms) {
  std::lock_guard lock(mutex_);
  for (auto &c : channels) {
    auto it = interest_.find(c);
    if (it != interest_.end() && it->second.watchers > 0)
      --it->second.watchers;
  }
  if (alarms && alarmInterest_.watchers > 0)
    --alarmInterest_.watchers;
}

// Extends each channel's interest to now plus interestMs. If any channel lacks a read within the
// last interval, it flags an urgent pass and waits up to waitMs. With waitMs 0 it returns what is
// held at once. A channel with no sample yet comes back busy and untaken.
std::optional<std::vector<Sample>> Poller::read(const std::vector<std::string> &channels, int waitMs) {
  std::unique_lock lock(mutex_);
  auto now = std::chrono::steady_clock::now();
  if (!touch(channels, now + options_.interestMs))
    return std::nullopt;
  // With intervalMs 500, a read 400 ms ago counts as fresh and one 600 ms ago does not.
  auto since = now - std::chrono::milliseconds(options_.intervalMs);
  auto fresh = [&] {
    for (auto &c : channels) {
      auto it = readAt_.find(c);
      if (it == readAt_.end() || it->second < since)
        return false;
    }
    return true;
  };
  if (!fresh()) {
    urgent_ = true;
    wake_.notify_all();
    // Returns early on stop or once every channel is fresh. On timeout the held samples are
    // returned anyway.
    changed_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return stop_ || fresh(); });
  }
  std::vector<Sample> out;
  int64_t nowMs = steadyMs();
  for (auto &c : channels) {
    auto it = samples_.find(c);
    if (it != samples_.end()) {
      out.push_back(handOut(it->second, nowMs));
    } else {
      Sample s;
      s.channel = c;
      s.busy = true;
      out.push_back(s);
    }
  }
  return out;
}

// Applies read's freshness rule to the alarm list. There is no maxChannels limit here, and
// alarmInterest_.until only grows.
AlarmList Poller::alarms(int waitMs) {
  std::unique_lock lock(mutex_);
  auto now = std::chrono::steady_clock::now();
  if (alarmInterest_.until < now + options_.interestMs)
    alarmInterest_.until = now + options_.interestMs;
  auto since = now - std::chrono::milliseconds(options_.intervalMs);
  if (alarmsAt_ < since) {
    urgent_ = true;
    wake_.notify_all();
    changed_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return stop_ || alarmsAt_ >= since; });
  }
  return alarms_;
}

std::vector<Sample> Poller::samples() {
  std::lock_guard lock(mutex_);
  std::vector<Sample> out;
  int64_t nowMs = steadyMs();
  for (auto &[c, s] : samples_)
    out.push_back(handOut(s, nowMs));
  return out;
}

// Erasing the read time makes the channel look never read, so both the urgent pass and read's
// freshness check treat it as due. A channel never read is left alone.
void Poller::refresh(const std::string &channel) {
  std::lock_guard lock(mutex_);
  if (readAt_.erase(channel) > 0) {
    urgent_ = true;
    wake_.notify_all();
  }
}

// Rebuilds aliases_ in both directions, upper-cased and skipping pairs with an empty side. It then
// recomputes the bound of every channel already sampled and wakes the stale clock, since a bound
// may have changed.
void Poller::nameChannels(const std::vector<std::pair<std::string, std::string>> &numbersAndNames) {
  std::lock_guard lock(mutex_);
  aliases_.clear();
  for (auto &[number, name] : numbersAndNames) {
    if (number.empty() || name.empty())
      continue;
    aliases_[upper(number)] = name;
    aliases_[upper(name)] = number;
  }
  for (auto &[c, s] : samples_)
    staleWatch_.setBound(c, boundOf(c));
  staleWake_.notify_all();
}

int64_t Poller::boundOf(const std::string &channel) const {
  // The channel's own bound may be given by the word clients use or by its other word.
  auto alias = aliases_.find(upper(channel));
  // Without an alias, the other word passed to boundMs is an empty view.
  std::string_view other = alias == aliases_.end() ? std::string_view() : std::string_view(alias->second);
  return bounds_.boundMs(device_, {channel, other}, options_.intervalMs);
}

Sample Poller::handOut(const Sample &s, int64_t nowMs) const {
  Sample out = s;
  // Staleness is judged afresh at nowMs instead of copying the stored flag.
  out.stale = staleWatch_.stale(s.channel, nowMs);
  return out;
}

AlarmList Poller::currentAlarms() {
  std::lock_guard lock(mutex_);
  return alarms_;
}

// Queues work for the poller thread and blocks until it has run or the poller stopped. The job is
// shared so the destructor can still mark it done after dropping the queue. Called from inside a
// job on the poller's own thread, it would wait on itself.
bool Poller::withSession(const std::function<void(client::Device &)> &work) {
  auto job = std::make_shared<Job>();
  job->work = work;
  std::unique_lock lock(mutex_);
  if (stop_)
    return false;
  jobs_.push_back(job);
  wake_.notify_all();
  changed_.wait(lock, [&] { return job->done; });
  return job->ran;
}

Exchange Poller::command(const std::string &line) {
  Exchange ex;
  // kNoReply is what the caller sees if the poller stopped before the job ran.
  ex.routerCode = kNoReply;
  withSession([&](client::Device &device) {
    client::Reply reply = device.command(line);
    count(reply.status);
    Failure failure = failureOf(reply.status);
    ex.routerCode = failure.routerCode;
    ex.reply = reply.text;
    ex.outcome = reply.outcome;
  });
  return ex;
}

void Poller::count(const client::Status &status) {
  Failure failure = failureOf(status);
  // Every exchange updates health, and router code 0 means the device answered. Both health fields
  // are atomics, so health() reads them without the lock.
  healthCode_ = failure.routerCode;
  healthMs_ = wallMs();
  // A router failure counts as a router error. Otherwise only a non-negative outcome is counted.
  if (failure.routerCode != 0)
    counters_.routerError(device_, failure.routerCode);
  else if (failure.outcome >= 0)
    counters_.outcome(device_, failure.outcome);
}

Health Poller::health() const { return Health{healthCode_.load(), healthMs_.load()}; }

// Runs queued jobs in FIFO order, releasing the lock during each so readers and new submissions
// can proceed. It stops draining once stop_ is set and leaves the rest to the destructor.
void Poller::runJobs(std::unique_lock<std::mutex> &lock) {
  while (!jobs_.empty() && !stop_) {
    auto job = jobs_.front();
    jobs_.pop_front();
    lock.unlock();
    job->work(session_);
    lock.lock();
    job->ran = true;
    job->done = true;
    changed_.notify_all();
  }
}

void Poller::publishValue(const Sample &s) {
  hub_.publish(Event{device_, s.channel, "value", dumpJson(sampleJson(s))});
}

void Poller::pollChannel(const std::string &channel, std::unique_lock<std::mutex> &lock) {
  lock.unlock();
  // The exchange runs unlocked. Everything after the lock is retaken records its result.
  client::Value read = session_.readOne(channel, true);
  lock.lock();
  count(read.status);
  auto now = std::chrono::steady_clock::now();
  auto [entry, added] = samples_.try_emplace(channel);
  auto &s = entry->second;
  s.channel = channel;
  // A new sample gets its bound here once. Later alias changes reset it through nameChannels.
  if (added)
    staleWatch_.setBound(channel, boundOf(channel));
  // Stamped even for a busy reply, so a waiting reader is released with the sample still marked
  // busy.
  readAt_[channel] = now;
  Failure failure = failureOf(read.status);
  if (read.status == client::Status::device(kModuleBusy)) {
    s.busy = true;
    changed_.notify_all();
    return;
  }
  int outcome = failure.outcome;
  std::optional<client::ReadValue> value;
  if (read.ok())
    value = client::ReadValue{read.text, read.number, read.alarms, {}};
  int routerCode = failure.routerCode;
  // Compares the outcome, router code, whether a value exists, the value's text and its number of
  // alarms. Each alarm's monitor and high flag are compared only when all of that matched.
  bool change = !s.taken || s.outcome != outcome || s.routerCode != routerCode ||
                s.value.has_value() != value.has_value() ||
                (value && (s.value->text != value->text || s.value->alarms.size() != value->alarms.size()));
  if (value && s.value && !change)
    for (size_t i = 0; i < value->alarms.size(); ++i)
      change = change || value->alarms[i].monitor != s.value->alarms[i].monitor ||
               value->alarms[i].high != s.value->alarms[i].high;
  s.value = value;
  s.outcome = outcome;
  s.routerCode = routerCode;
  s.timeMs = wallMs();
  s.taken = true;
  s.busy = false;
  // serial rises on every counted read, whether or not anything changed.
  s.serial = ++serial_;
  // Only a value refreshes the time it was read good; a failure keeps the old one.
  int64_t nowMs = steadyMs();
  // Only a successful read resets the stale clock. A failure keeps the previous good time.
  if (value) {
    s.goodMs = s.timeMs;
    staleWatch_.good(channel, nowMs);
  }
  bool stale = staleWatch_.stale(channel, nowMs);
  if (staleWatch_.told(channel, stale) || change) {
    publishValue(handOut(s, nowMs));
    staleWake_.notify_all(); // a live value has a new bound to wait for
  }
  changed_.notify_all();
}

void Poller::pollAlarms(std::unique_lock<std::mutex> &lock) {
  AlarmList list;
  lock.unlock();
  client::Result<client::Alarms> asked = session_.alarms();
  lock.lock();
  count(asked.status);
  Failure failure = failureOf(asked.status);
  // A failed read still replaces alarms_ with an empty list carrying its failure codes.
  list.outcome = failure.outcome;
  list.routerCode = failure.routerCode;
  if (asked.ok()) {
    for (auto &m : asked.value.monitors)
      list.monitors.push_back({m.number, m.name});
    list.inputs = asked.value.inputs;
    if (options_.book)
      observeAlarms(asked.value, lock);
  }
  list.timeMs = wallMs();
  list.taken = true;
  bool change = !alarms_.taken || alarms_.outcome != list.outcome || alarms_.routerCode != list.routerCode ||
                alarms_.inputs != list.inputs || alarms_.monitors.size() != list.monitors.size();
  // Monitors are compared position by position, so the same set in a different order counts as a
  // change.
  for (size_t i = 0; !change && i < list.monitors.size(); ++i)
    change = alarms_.monitors[i].number != list.monitors[i].number || alarms_.monitors[i].name != list.monitors[i].name;
  alarms_ = list;
  // Set after failures too, so alarms() stops waiting once any reply has come.
  alarmsAt_ = std::chrono::steady_clock::now();
  if (change)
    hub_.publish(Event{device_, "", "alarms", dumpJson(alarmsJson(device_, alarms_))});
  changed_.notify_all();
}

// A monitor newly tripped is asked what it is (type, trip level, input) and its input is
// read, so that the journal's row says what tripped; one that stays tripped costs nothing
// more. The book writes only what changed.
void Poller::observeAlarms(const client::Alarms &now, std::unique_lock<std::mutex> &lock) {
  // Rebuilt from this list alone, so a cleared monitor is forgotten, and if it trips again it is
  // asked about anew.
  std::map<std::string, alarms::Tripped> known;
  std::vector<alarms::Tripped> tripped;
  for (auto &m : now.monitors) {
    auto seen = monitors_.find(m.number);
    if (seen != monitors_.end()) {
      known[m.number] = seen->second;
      tripped.push_back(seen->second);
      continue;
    }
    alarms::Tripped t;
    t.monitor = m.number;
    t.name = m.name;
    lock.unlock();
    client::Result<client::Shown> shown = session_.show(m.number, "TSC");
    if (shown.ok()) {
      auto letter = [&](char l) {
        auto it = shown.value.attributes.find(l);
        return it == shown.value.attributes.end() ? std::string() : it->second;
      };
      std::string type = letter('T');
      t.kind = type == "H" ? "high" : type == "L" ? "low" : "";
      std::string level = letter('S'), input = letter('C');
      double v = 0;
      auto [p, ec] = std::from_chars(level.data(), level.data() + level.size(), v);
      // The trip level is kept only when the whole S value parses as a number. An empty or partly
      // numeric value leaves limit unset.
      if (ec == std::errc() && p == level.data() + level.size() && !level.empty())
        t.limit = v;
      // An input of N, or none at all, is not read.
      if (!input.empty() && input != "N") {
        t.input = input;
        client::Value read = session_.readOne(input, false);
        if (read.status.ok() && read.number)
          t.value = read.number;
      }
    }
    lock.lock();
    known[m.number] = t;
    tripped.push_back(t);
  }
  monitors_ = std::move(known);
  // The book is told with the lock released.
  lock.unlock();
  options_.book->observe(device_, tripped);
  lock.lock();
}

// Also drops expired interest: a channel with no watchers whose until has passed loses its sample,
// read time and stale tracking. With onlyStale, only channels never read or read more than one
// interval ago are returned.
std::vector<std::string> Poller::dueChannels(SteadyTime now, bool onlyStale) {
  std::vector<std::string> due;
  for (auto it = interest_.begin(); it != interest_.end();) {
    if (it->second.watchers == 0 && it->second.until < now) {
      samples_.erase(it->first);
      readAt_.erase(it->first);
      staleWatch_.forget(it->first);
      it = interest_.erase(it);
      continue;
    }
    auto read = readAt_.find(it->first);
    if (!onlyStale || read == readAt_.end() || read->second < now - std::chrono::milliseconds(options_.intervalMs))
      due.push_back(it->first);
    ++it;
  }
  return due;
}

bool Poller::wantsAlarms(SteadyTime now) const {
  // Alarms are read every cycle when a book is set, while any stream watches them, and until the
  // interest from alarms() expires.
  return options_.book || alarmInterest_.watchers > 0 || alarmInterest_.until >= now;
}

// One iteration: run the queued commands; when the cycle is due, read every watched
// channel (queued commands go first before each read) and the alarm list; when a
// reader waits for channels not read within the interval, read those at once; then
// sleep until the next cycle, a new command, an urgent read or stop.
void Poller::run() {
  std::unique_lock lock(mutex_);
  auto next = std::chrono::steady_clock::now();
  while (!stop_) {
    runJobs(lock);
    auto now = std::chrono::steady_clock::now();
    bool due = now >= next;
    if (due || urgent_) {
      // An urgent pass is partial. It reads only channels not read within the interval, and the
      // alarm list only if it is older than one interval.
      bool partial = !due;
      urgent_ = false;
      for (auto &c : dueChannels(now, partial)) {
        runJobs(lock);
        if (stop_)
          break;
        if (!interest_.count(c))
          continue;
        pollChannel(c, lock);
      }
      if (!stop_ && wantsAlarms(now) && (!partial || alarmsAt_ < now - std::chrono::milliseconds(options_.intervalMs)))
        pollAlarms(lock);
      if (due) {
        // next advances by whole intervals so cycles keep their rhythm. If a pass overran, the
        // schedule restarts from now instead of running catch-up cycles back to back. With an
        // interval of 500, next at 1000 and a pass ending at 1700, 1500 is already past, so next
        // becomes 2200.
        next += std::chrono::milliseconds(options_.intervalMs);
        if (next < std::chrono::steady_clock::now())
          next = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.intervalMs);
      }
      continue;
    }
    // The predicate catches an urgent flag, job or stop set while the lock was dropped for an
    // exchange.
    wake_.wait_until(lock, next, [&] { return stop_ || urgent_ || !jobs_.empty(); });
  }
}

// The stale clock: publishes the values that passed their bound (or came back) since
// their clients were told, then sleeps until the next live value would pass its bound
// or a read makes one live. It never waits on the device, so a poller held in a slow
// exchange still tells its streams on time.
void Poller::watchStale() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    int64_t nowMs = steadyMs();
    // Each channel judge returns gets its sample republished with the stale mark at nowMs. A
    // channel already dropped from samples_ is skipped.
    for (auto &[channel, stale] : staleWatch_.judge(nowMs)) {
      auto it = samples_.find(channel);
      if (it != samples_.end())
        publishValue(handOut(it->second, nowMs));
    }
    // The next turn is on the same steady-clock millisecond scale as steadyMs. With none, the
    // clock sleeps until a read or stop wakes it.
    if (auto next = staleWatch_.nextTurn())
      staleWake_.wait_until(lock, SteadyTime(std::chrono::milliseconds(*next)));
    else
      staleWake_.wait(lock);
  }
}

} // namespace qvl::web
