// The recording: channels as series, samples as rows, written in batched transactions
// by a writer thread so that a slow or full disk, or a database server that is away,
// never holds up sampling. Readers (other processes) see whole batches only. The writer
// writes through a SampleStore: SQLite (sqlite_store.h, the embedded default) or
// PostgreSQL (postgres_store.h, the central history).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "services/recorder/sample_store.h"
#include "services/recorder/sqlite_store.h"

namespace qvl::rec {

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

  SampleWriter(std::unique_ptr<SampleStore> store, Options options);
  // Takes over db (opened with openForWriting): an SQLite store.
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
  void pushLocked(Sample sample);
  bool writeBatch(std::vector<Sample> &batch);

  std::unique_ptr<SampleStore> store_;
  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<Sample> queue_;
  std::vector<Series> series_;          // guarded by mutex_
  std::vector<int64_t> lastGood_;       // per series index, guarded by mutex_
  std::map<Series, int64_t> goodInFile_; // last good read of each series the store held at open
  std::map<size_t, std::pair<uint64_t, int64_t>> notKept_; // series -> count, first time
  WriterStatus status_;
  bool stopping_ = false;
  uint64_t flushRequests_ = 0, flushesDone_ = 0;
  std::thread thread_;
};

} // namespace qvl::rec
