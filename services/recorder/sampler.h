// Sampling the channels of one device at one interval: the channels are looked up on the
// device (names, units, which ones are readable, how the device shapes its replies),
// read through the device's qvlclient session with as few AREAD commands as the reply
// limit allows, and every channel of every
// tick becomes a row: its value, or the outcome that kept it from being read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/device.h"
#include "services/recorder/selection.h"
#include "services/recorder/store.h"

namespace qvl::rec {

// The channels of one device recorded at one interval.
struct Group {
  int16_t device = 0;
  std::vector<Item> items;
  uint32_t intervalMs = 1000;
};

// Selections of the same device and interval become one group, in the order given.
std::vector<Group> groupSelections(const std::vector<Selection> &selections, uint32_t defaultIntervalMs);

// What the status line shows.
struct Counters {
  uint64_t samples = 0;
  uint64_t failures = 0;
  std::map<std::string, uint64_t> failuresByCode; // "114", "router 5", "recorder 1"
  std::map<std::string, std::string> last;        // "3:Temp1" -> "21.5"
};

// Adds the counts of one device's worker to those of the others.
void addCounters(Counters &into, const Counters &from);

class Sampler {
public:
  // bounds: how old each channel's last good value may be before its rows mark it stale.
  // device: the session of the group's device, used by the thread that ticks.
  Sampler(client::Device &device, SampleWriter &writer, Group group, const services::StaleBounds &bounds);

  // Reads every channel once; rows carry the given times. A busy channel (114) is asked
  // again until deadlineMonoMs.
  void tick(int64_t wallMs, int64_t monoMs, int64_t deadlineMonoMs, Counters &counters);

  // Records a tick whose time passed before it could be taken: a row for every channel
  // (recorder code kTickMissed), so that no tick is silently left out. May be called
  // while a tick of this sampler waits for a reply.
  void missed(int64_t wallMs, int64_t monoMs, Counters &counters);

  const Group &group() const { return group_; }
  // Reads a range may take (halved when a reply would be longer than the device sends).
  size_t readsPerCommand() const { return perCommand_; }

private:
  struct Target {
    std::string ref;            // what a read names: the full number, else the text given
    std::string label;          // "3:Temp1"
    std::optional<int> channel;
    bool alone = false;         // read by itself (unresolved, disabled, or ranges not splittable)
    size_t series = 0;
    int64_t staleMs = 0;        // the channel's stale bound
  };
  struct Run {
    size_t first = 0, count = 0;
  };

  // A value as a row takes it: a finite number, else the text, and the alarm marks.
  struct Got {
    std::optional<double> number;
    std::string text, alarm;
  };
  client::Status resolve();
  client::Status lookUp();
  // Rows for a missed tick of the targets as they are.
  void missedRows(int64_t wallMs, int64_t monoMs, Counters &counters);
  void provisionalTargets();
  // An item read by itself, as given (before the device has been reached, or when it
  // does not know the item).
  Target aloneTarget(const Item &item);
  void buildRuns(const std::set<int> &unreadable);
  // Reads targets of one run; false when the router or device went away (the rest of
  // the tick is then recorded as failed with that code).
  bool readRun(const Run &run, client::Status &failure);
  // The outcome of a failed read: the device's, else (a device that sends none) what
  // REPORT answers right after it.
  int outcomeOf(const client::Status &status);
  bool waitForBusy(int &retryMs);
  void row(size_t target, const Got *value, int outcome, Source source);
  // The bound of a channel known by name and full number ("" when unknown).
  int64_t staleBound(const std::string &name, const std::string &number) const;
  // A row for a target whose read failed with status (nothing when the recorder stops).
  void fail(size_t target, const client::Status &status);

  client::Device &device_;
  SampleWriter &writer_;
  Group group_;
  const services::StaleBounds &bounds_;
  std::string prefix_;     // the device's channel number prefix
  bool splittable_ = true; // the values of a range can be told apart under its separator
  std::vector<Target> targets_;
  std::vector<Run> runs_;
  bool resolved_ = false;
  uint32_t resolvedConnection_ = 0; // the session's connection the look-up was made on
  // While the router is not there, ticks fail with its code without asking until retryAtMs_.
  client::Status unreachable_;
  int64_t backoffMs_ = 0, retryAtMs_ = 0;
  size_t perCommand_ = 14;
  std::set<std::string> warned_; // ranges already reported as empty
  // Ticks missed while the channels are being looked up: their rows wait for the result,
  // so that they land in the same series as the tick's own.
  bool resolving_ = false;
  std::vector<std::pair<int64_t, int64_t>> missedWhileResolving_; // wall, mono
  Counters *missedCounters_ = nullptr;

  // The tick in progress.
  int64_t wallMs_ = 0, monoMs_ = 0, deadlineMs_ = 0;
  Counters *counters_ = nullptr;
  std::vector<Sample> rows_;
  bool stopped_ = false;
};

} // namespace qvl::rec
