// The recording database (SQLite, WAL): channels as series, samples as rows, written in
// batched transactions by a writer thread so that a slow or full disk never holds up
// sampling. Readers (other processes) see whole batches only and never block it.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// The pragmas and schema every connection that writes uses; also what the benchmark
// compares against.
extern const char *const kWriterPragmas;
extern const char *const kSchemaSql;
extern const char *const kInsertSql;

// Opens (creating when absent) a database for writing; nullptr with a message when the
// file is not a recording database of this schema version or cannot be opened. A file
// written before rows carried their last good time and stale mark gets those columns.
sqlite3 *openForWriting(const std::string &path, std::string &error);
// Opens an existing database read-only (also one without the good_ms and stale columns:
// hasStaleColumns tells which).
sqlite3 *openForReading(const std::string &path, std::string &error);
bool hasStaleColumns(sqlite3 *db);

struct Retention {
  uint64_t maxAgeMs = 0; // 0: keep all
  uint64_t maxBytes = 0; // 0: no bound
};

struct WriterStatus {
  uint64_t written = 0;  // samples committed
  uint64_t waiting = 0;  // samples held in memory
  uint64_t notKept = 0;  // samples lost while the memory bound was reached
  bool failing = false;  // the last write failed
  std::string error;     // what the last failure said
  uint64_t failures = 0; // count of failed writes (each new one is reported)
};

class SampleWriter {
public:
  struct Options {
    uint32_t flushMs = 250;         // longest time a sample waits for its batch
    size_t batchRows = 20000;       // a batch this size is written at once
    size_t maxWaiting = 2000000;    // samples held while writes fail
    uint32_t retryMs = 1000;        // pause between attempts while writes fail
    Retention retention;
    uint32_t retentionEveryMs = 60000;
  };

  // Takes over db (opened with openForWriting).
  SampleWriter(sqlite3 *db, Options options);
  ~SampleWriter(); // stop()
  SampleWriter(const SampleWriter &) = delete;
  SampleWriter &operator=(const SampleWriter &) = delete;

  // A series seen again carries on from the last good read the file holds of it.
  size_t addSeries(const Series &series);
  // Stamps each sample with its series' last good time and stale mark, in push order.
  void push(Sample sample);
  // Moves them out; they reach the file in one transaction (readers see all or none).
  void push(std::vector<Sample> &samples);
  // Writes everything queued and waits for it (one attempt when writes fail).
  void flush();
  // Flushes and ends the thread; the database is closed. false when samples stayed unwritten.
  bool stop();
  WriterStatus status() const;

private:
  void run();
  void loadLastGood();
  void pushLocked(Sample sample);
  bool writeBatch(std::vector<Sample> &batch);
  int64_t seriesId(size_t index);
  void applyRetention(bool byAge);

  sqlite3 *db_;
  sqlite3_stmt *insert_ = nullptr;
  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<Sample> queue_;
  std::vector<Series> series_;          // guarded by mutex_
  std::vector<int64_t> lastGood_;       // per series index, guarded by mutex_
  std::map<Series, int64_t> goodInFile_; // last good read of each series the file held at open
  std::vector<int64_t> seriesIds_;      // writer thread only
  std::map<size_t, std::pair<uint64_t, int64_t>> notKept_; // series -> count, first time
  WriterStatus status_;
  bool stopping_ = false;
  uint64_t flushRequests_ = 0, flushesDone_ = 0;
  std::thread thread_;
};

} // namespace qvl::rec
