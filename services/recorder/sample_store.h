// What a recording is made of (series, samples and the codes rows carry) and the
// interface of the stores the writer writes into: SQLite (sqlite_store.h) or
// PostgreSQL (postgres_store.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "services/common/staleness.h"

namespace qvl::rec {

constexpr int kSchemaVersion = 1;

// Where an outcome code comes from: the device's own codes, the router's, or ours.
enum class Source { kDevice, kRouter, kRecorder };
const char *sourceName(Source source);

// The recorder's own outcome codes (source "recorder").
namespace code {
constexpr int kNoReplyInTime = 1;  // the device gave no reply within the time allowed
constexpr int kNotUnderstood = 2;  // the reply did not have the form of a read reply
constexpr int kNotKept = 3;        // samples that could not be kept while the disk was full
constexpr int kTickMissed = 4;     // the tick's time passed while an earlier tick was still being read
} // namespace code

// One channel as the device names it; a new name or unit makes a new series.
struct Series {
  int16_t device = 0;
  std::optional<int> channel; // 0..2999; none while the device has not resolved it
  std::string number;         // full channel number as the device writes it, or empty
  std::string name;           // channel name, or empty
  std::string unit;
  bool operator<(const Series &o) const;
};

struct Sample {
  int64_t wallMs = 0; // UTC
  int64_t monoMs = 0; // CLOCK_MONOTONIC
  size_t series = 0;  // index given by SampleWriter::addSeries
  std::optional<double> value;
  std::string text;
  std::string alarm;
  int32_t outcome = 0;
  Source source = Source::kDevice;
  // How old the channel's last good value may be before it is stale; 0: the row has no
  // stale mark (a row about the recording, not about a value).
  int64_t staleBoundMs = services::kMinStaleMs;
  // Filled in by SampleWriter::push: when the channel was last read good (0: never) and
  // whether its value was stale at wallMs.
  int64_t goodMs = 0;
  bool stale = false;
  // A good read: outcome 0 from the device, with a value.
  bool good() const { return outcome == 0 && source == Source::kDevice && (value || !text.empty()); }
};

struct Retention {
  uint64_t maxAgeMs = 0; // 0: keep all
  uint64_t maxBytes = 0; // 0: no bound
};

// Where the writer's batches go. Used by the writer's thread only.
class SampleStore {
public:
  virtual ~SampleStore() = default;
  // The newest good read of each series the store already holds (what it can tell now).
  virtual std::map<Series, int64_t> lastGood() = 0;
  // Writes the batch in one transaction: every row of it is kept, or none (false, with
  // a message). series[i] is the series that Sample::series i stands for.
  virtual bool write(const std::vector<Sample> &batch, const std::vector<Series> &series, std::string &error) = 0;
  // Drops what the retention no longer keeps: by age when byAge, by size always.
  virtual void retain(const Retention &retention, bool byAge) = 0;
};

} // namespace qvl::rec
