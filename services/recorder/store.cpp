/*
 * Buffers samples pushed by sampling threads and commits them to a SampleStore from a single
 * writer thread, so sampling does not wait on the disk or database. push stamps each sample with
 * its series' last good time under mutex_ and queues it. run wakes on a full batch, a flush
 * request, a stop or the flush period, moves the queue into its own pending list and writes it
 * through writeBatch, keeping the list for retry while writes fail. Samples refused at the memory
 * bound are counted per series and written afterwards as one not-kept row each.
 */
#include "services/recorder/store.h"

#include "services/recorder/selection.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <tuple>

namespace qvl::rec {

// Any value outside the three enumerators gives "?".
const char *sourceName(Source source) {
  switch (source) {
  case Source::kDevice: return "device";
  case Source::kRouter: return "router";
  case Source::kRecorder: return "recorder";
  }
  return "?";
}

// Lexicographic over all five fields. addSeries treats two series as the same when neither is
// less, and goodInFile_ is keyed by this same order.
bool Series::operator<(const Series &o) const {
  return std::tie(device, channel, number, name, unit) < std::tie(o.device, o.channel, o.number, o.name, o.unit);
}

SampleWriter::SampleWriter(std::unique_ptr<SampleStore> store, Options options)
    : store_(std::move(store)), options_(options) {
  // Read before the thread starts, so addSeries can seed each series from what the store already
  // holds without racing run.
  goodInFile_ = store_->lastGood();
  thread_ = std::thread([this] { run(); });
}

SampleWriter::SampleWriter(sqlite3 *db, Options options) : SampleWriter(std::make_unique<SqliteStore>(db), options) {}

SampleWriter::~SampleWriter() { stop(); }

size_t SampleWriter::addSeries(const Series &series) {
  std::lock_guard lock(mutex_);
  // Linear search: a series equal in all five fields gets its earlier index back, so indexes stay
  // stable and lastGood_ stays parallel to series_.
  for (size_t i = 0; i < series_.size(); ++i)
    if (!(series_[i] < series) && !(series < series_[i]))
      return i;
  series_.push_back(series);
  auto inFile = goodInFile_.find(series);
  // A series the store holds no good read of starts at 0.
  lastGood_.push_back(inFile == goodInFile_.end() ? 0 : inFile->second);
  return series_.size() - 1;
}

void SampleWriter::push(Sample sample) {
  std::lock_guard lock(mutex_);
  pushLocked(std::move(sample));
}

void SampleWriter::pushLocked(Sample sample) {
  // Samples with no stale bound, or with a series index addSeries never returned, pass through
  // unstamped.
  if (sample.staleBoundMs > 0 && sample.series < lastGood_.size()) {
    int64_t &good = lastGood_[sample.series];
    if (sample.good())
      good = std::max(good, sample.wallMs);
    sample.goodMs = good;
    sample.stale = services::isStale(good, sample.wallMs, sample.staleBoundMs);
  }
  // waiting counts queued samples and the ones run holds in pending until they are committed. So
  // while writes fail, the bound is reached after maxWaiting samples and every later sample is
  // only counted.
  if (status_.waiting >= options_.maxWaiting) {
    auto &[count, first] = notKept_[sample.series];
    // Only the first refused sample's time is kept, so the not-kept row is dated to the start of
    // the loss.
    if (count++ == 0)
      first = sample.wallMs;
    ++status_.notKept;
    return;
  }
  queue_.push_back(std::move(sample));
  ++status_.waiting;
  // Below batchRows, run waits out flushMs; at batchRows the writer is woken at once.
  if (queue_.size() >= options_.batchRows)
    wake_.notify_one();
}

void SampleWriter::push(std::vector<Sample> &samples) {
  std::lock_guard lock(mutex_);
  for (Sample &s : samples)
    pushLocked(std::move(s));
  samples.clear();
}

void SampleWriter::flush() {
  std::unique_lock lock(mutex_);
  if (!thread_.joinable())
    return;
  // Each caller takes the next ticket. run copies flushRequests_ when it wakes and sets
  // flushesDone_ to it after its pass, so a waiter returns after one full pass begun after its
  // request, whether the pass succeeded or not.
  uint64_t ticket = ++flushRequests_;
  wake_.notify_one();
  // The joinable check frees waiters once stop has joined the thread.
  done_.wait(lock, [&] { return flushesDone_ >= ticket || !thread_.joinable(); });
}

bool SampleWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    // Already stopped: this only reports whether anything was left unwritten.
    if (!thread_.joinable())
      return status_.waiting == 0;
    stopping_ = true;
  }
  wake_.notify_one();
  // run ends only when queue_ is empty after a pass that saw the stop flag. Samples it still holds
  // as pending stay counted in waiting, so stop then returns false.
  thread_.join();
  store_.reset(); // closes the database
  std::lock_guard lock(mutex_);
  // After join, thread_ is no longer joinable, which releases any flush still waiting.
  done_.notify_all();
  return status_.waiting == 0;
}

WriterStatus SampleWriter::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void SampleWriter::run() {
  std::vector<Sample> pending; // written first, in order, before anything newer
  // Starting one period in the past makes age retention due on the first successful write.
  auto lastRetention = std::chrono::steady_clock::now() - std::chrono::milliseconds(options_.retentionEveryMs);
  bool failing = false;
  for (;;) {
    uint64_t flushTicket = 0;
    bool stopping = false;
    {
      std::unique_lock lock(mutex_);
      auto wait = std::chrono::milliseconds(failing ? options_.retryMs : options_.flushMs);
      // While failing, a full queue does not wake the thread, so attempts are paced by retryMs
      // rather than repeated at every batch.
      wake_.wait_for(lock, wait, [&] {
        return stopping_ || flushRequests_ > flushesDone_ || (!failing && queue_.size() >= options_.batchRows);
      });
      stopping = stopping_;
      flushTicket = flushRequests_;
      // New samples go behind the pending ones, which keeps push order across retries.
      if (pending.empty())
        pending.swap(queue_);
      else {
        pending.insert(pending.end(), std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
        queue_.clear();
      }
    }
    bool wrote = false;
    if (!pending.empty()) {
      failing = !writeBatch(pending);
      wrote = !failing;
      if (!failing) {
        size_t n = pending.size();
        pending.clear();
        std::vector<Sample> lost;
        {
          std::lock_guard lock(mutex_);
          // Only a commit releases samples from waiting.
          status_.waiting -= n;
          // Each not-kept record becomes a sample of its own series with outcome kNotKept, no
          // stale bound and a text such as "312 samples not kept".
          for (auto &[series, countFirst] : notKept_) {
            Sample s;
            s.wallMs = countFirst.second;
            s.monoMs = clockMs(CLOCK_MONOTONIC);
            s.series = series;
            s.text = std::to_string(countFirst.first) + " samples not kept";
            s.outcome = code::kNotKept;
            s.source = Source::kRecorder;
            s.staleBoundMs = 0;
            lost.push_back(std::move(s));
          }
          notKept_.clear();
        }
        if (!lost.empty() && !writeBatch(lost)) {
          // Put them back for the next attempt: they are the record of the loss.
          pending = std::move(lost);
          std::lock_guard lock(mutex_);
          status_.waiting += pending.size();
          failing = true;
        }
      }
    }
    // Retention after writes: the size bound after each one, the age now and then.
    auto now = std::chrono::steady_clock::now();
    bool ageDue = now - lastRetention >= std::chrono::milliseconds(options_.retentionEveryMs);
    // Retention runs only after a successful pass: the size bound whenever maxBytes is set, the
    // age bound at most once per retentionEveryMs.
    if (wrote && !failing && (options_.retention.maxBytes || (options_.retention.maxAgeMs && ageDue))) {
      store_->retain(options_.retention, ageDue);
      if (ageDue)
        lastRetention = now;
    }
    {
      std::lock_guard lock(mutex_);
      // Set even when the write failed, so a flush returns after one attempt.
      flushesDone_ = flushTicket;
    }
    done_.notify_all();
    // Samples pushed during the last pass get another turn of the loop before the thread ends.
    if (stopping) {
      std::lock_guard lock(mutex_);
      if (queue_.empty())
        break;
    }
  }
}



// One transaction for the whole batch: either every sample of it is kept or none.
bool SampleWriter::writeBatch(std::vector<Sample> &batch) {
  std::vector<Series> series;
  {
    std::lock_guard lock(mutex_);
    // Copying series_ lets the store write without holding mutex_, so push and addSeries do not
    // wait on the disk.
    series = series_;
  }
  std::string error;
  bool ok = store_->write(batch, series, error);
  std::lock_guard lock(mutex_);
  // On failure, written is left unchanged and the batch stays with the caller for retry.
  if (!ok) {
    status_.failing = true;
    status_.error = error;
    ++status_.failures;
    return false;
  }
  status_.failing = false;
  status_.written += batch.size();
  return true;
}

} // namespace qvl::rec
