// The recording database: what a row holds, which files it refuses, whole ticks for
// readers, retention, and a full disk (a small tmpfs) that the recording outlives.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <thread>

#include "services/recorder/records.h"
#include "services/recorder/store.h"
#include "tests/recorder/db_query.h"
#include "tests/recorder/small_disk.h"
#include "tests/support/process.h"

namespace qvl::rec {
namespace {

using qvl::test::ScratchDir;

using test::count;
using test::text;

// Builds one sample whose monotonic time is the wall time less 1000 ms, so t=1000 gives mono_ms 0
// and t=2000 gives 1000, as the expected rows below show; outcome 0 and a device source unless
// given.
Sample sample(size_t series, int64_t t, std::optional<double> value, int outcome = 0, Source source = Source::kDevice) {
  Sample s;
  s.wallMs = t;
  s.monoMs = t - 1000;
  s.series = series;
  s.value = value;
  s.outcome = outcome;
  s.source = source;
  return s;
}

// Opens the file for writing and wraps it in a writer; on failure it records a non-fatal
// expectation with the error and returns nullptr, so a test that goes on must check the result
// itself.
std::unique_ptr<SampleWriter> writerAt(const std::string &path, SampleWriter::Options options = {}) {
  std::string error;
  sqlite3 *db = openForWriting(path, error);
  EXPECT_NE(db, nullptr) << error;
  return db ? std::make_unique<SampleWriter>(db, options) : nullptr;
}

TEST(Store, RowsHoldTimesChannelValueTextAlarmAndOutcome) {
  ScratchDir dir;
  std::string path = dir.file("r.db");
  {
    auto w = writerAt(path);
    size_t temp = w->addSeries(Series{3, 100, "30100", "Temp1", "degC"});
    size_t valve = w->addSeries(Series{3, 200, "30200", "Valve", ""});
    std::vector<Sample> tick{sample(temp, 1000, 21.5), sample(valve, 1000, std::nullopt)};
    tick[1].text = "OPEN";
    tick[0].alarm = "/Warm";
    w->push(tick);
    // A failed tick has no value: outcome 105 reported by the device, and outcome 5 whose source
    // is the router, stored as 'router'.
    std::vector<Sample> failed{sample(temp, 2000, std::nullopt, 105), sample(valve, 2000, std::nullopt, 5, Source::kRouter)};
    w->push(failed);
    // stop() returns true on success, and the count of written rows (two ticks of two rows each,
    // so 4) is read after it.
    EXPECT_TRUE(w->stop());
    EXPECT_EQ(w->status().written, 4u);
  }
  std::string error;
  sqlite3 *db = openForReading(path, error);
  ASSERT_NE(db, nullptr) << error;
  // Nulls are shown as '-' so that each column's place is fixed; rows are ordered by time and then
  // channel, so Temp1 (channel 100) comes before Valve (channel 200) in each tick.
  EXPECT_EQ(text(db, "SELECT group_concat(t_ms||' '||mono_ms||' '||device||' '||channel||' '||number||' '||name||' '||"
                     "coalesce(unit,'-')||' '||coalesce(value,'-')||' '||coalesce(text,'-')||' '||coalesce(alarm,'-')||"
                     "' '||outcome||' '||source, '|') FROM (SELECT * FROM samples ORDER BY t_ms, channel)"),
            "1000 0 3 100 30100 Temp1 degC 21.5 - /Warm 0 device|1000 0 3 200 30200 Valve - - OPEN - 0 device|"
            "2000 1000 3 100 30100 Temp1 degC - - - 105 device|2000 1000 3 200 30200 Valve - - - - 5 router");
  // The file carries the current schema version, runs in WAL mode, and has exactly two indexes
  // whose names begin with sample_.
  EXPECT_EQ(count(db, "PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(text(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE type='index' AND name LIKE 'sample_%'"), 2);
  sqlite3_close(db);

  // A second run adds to the same series; a new unit is a new series.
  {
    auto w = writerAt(path);
    size_t temp = w->addSeries(Series{3, 100, "30100", "Temp1", "degC"});
    // Same device, channel, number and name, but unit K instead of degC, so it is its own series:
    // the file then holds Temp1 degC, Valve and Temp1 K, three in all.
    size_t kelvin = w->addSeries(Series{3, 100, "30100", "Temp1", "K"});
    std::vector<Sample> tick{sample(temp, 3000, 22.0), sample(kelvin, 3000, 295.15)};
    w->push(tick);
    EXPECT_TRUE(w->stop());
  }
  db = openForReading(path, error);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(count(db, "SELECT count(*) FROM series"), 3);
  // Temp1 in degC now has rows at 1000, 2000 and 3000: the second run added to the first run's
  // series rather than making a new one.
  EXPECT_EQ(count(db, "SELECT count(*) FROM samples WHERE name='Temp1' AND unit='degC'"), 3);
  sqlite3_close(db);
}

TEST(Store, RefusesFilesThatAreNotRecordingsOfThisVersion) {
  ScratchDir dir;
  struct Case {
    const char *name;
    const char *sql; // what the file holds before the recorder opens it
    const char *says;
  } cases[] = {
      {"other application", "CREATE TABLE accounts(x);", "not a recording database"},
      {"newer schema", "CREATE TABLE x(y); PRAGMA application_id=1364610130; PRAGMA user_version=2;",
       "schema version 2"},
  };
  // Each case writes a valid SQLite file that is not this recorder's: one with no application id
  // at all, and one with the same application id as the old-format file below but schema version
  // 2. Both opens must fail, and opening for writing must say why.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(std::string(c.name) + ".db");
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, c.sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    std::string error;
    EXPECT_EQ(openForWriting(path, error), nullptr);
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    error.clear();
    EXPECT_EQ(openForReading(path, error), nullptr);
    EXPECT_FALSE(error.empty());
  }
  // Plain text is not SQLite at all, so the open fails before any schema check.
  dir.write("text.db", "this is not a database at all, but long enough to look like a header of one....");
  std::string error;
  EXPECT_EQ(openForWriting(dir.file("text.db"), error), nullptr);
  EXPECT_FALSE(error.empty());
}

// Recordings are the user's alone: a new database and the WAL and shared-memory files
// beside it are 0600 under the usual umask; a file that exists keeps its owner's mode.
TEST(Store, NewDatabaseAndItsJournalFilesAreReadableByTheOwnerOnly) {
  ScratchDir dir;
  // Under umask 022 a new file would normally be 0644; expecting 0600 shows the writer narrows the
  // mode itself.
  mode_t old = ::umask(022);
  auto modeOf = [](const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  std::string path = dir.file("new.db");
  {
    auto w = writerAt(path);
    ASSERT_NE(w, nullptr);
    size_t temp = w->addSeries(Series{3, 100, "30100", "Temp1", "degC"});
    std::vector<Sample> tick{sample(temp, 1000, 21.5)};
    w->push(tick);
    // The flush makes the write reach the file, so the -wal and -shm files exist when their modes
    // are checked.
    w->flush();
    for (const char *suffix : {"", "-wal", "-shm"}) {
      SCOPED_TRACE(path + suffix);
      EXPECT_EQ(modeOf(path + suffix), 0600);
    }
    EXPECT_TRUE(w->stop());
  }
  std::string shared = dir.file("shared.db");
  { std::ofstream(shared).flush(); }
  ASSERT_EQ(::chmod(shared.c_str(), 0640), 0);
  {
    auto w = writerAt(shared);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->stop());
  }
  EXPECT_EQ(modeOf(shared), 0640) << "an existing file keeps its mode";
  ::umask(old);
}

// A reader that opens the file while the recorder is still making it (a dashboard that
// polls the default place) holds a lock for a moment: the recorder waits for it rather
// than fail to start.
TEST(Store, OpeningWaitsForAReaderThatHoldsTheNewFile) {
  ScratchDir dir;
  std::string path = dir.file("r.db");
  { std::ofstream(path).flush(); }
  sqlite3 *reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::string error;
  // The read transaction holds a lock on the still-empty file; the thread commits after 300 ms,
  // and openForWriting must wait for that instead of failing, then switch the file to WAL.
  ASSERT_TRUE(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr) == SQLITE_OK);
  std::thread release([reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  });
  sqlite3 *db = openForWriting(path, error);
  release.join();
  sqlite3_close(reader);
  ASSERT_NE(db, nullptr) << error;
  EXPECT_EQ(text(db, "PRAGMA journal_mode"), "wal");
  sqlite3_close(db);
}

// A file of the first form of the table (rows without good_ms and stale) is read as it
// is, and given the columns when a recorder opens it to write; its earlier rows keep no
// marks, and a channel carries on from the last good read the file holds.
TEST(Store, OlderFilesAreReadAsTheyAreAndGainLastGoodTimesAndStaleMarks) {
  ScratchDir dir;
  std::string path = dir.file("old.db");
  {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // Builds a version 1 file by hand: a good read at 1000 and a failed read (outcome 105) at
    // 2000, with no good_ms or stale columns.
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA application_id=1364610130; PRAGMA user_version=1;"
                           "CREATE TABLE series(id INTEGER PRIMARY KEY, device INTEGER NOT NULL, channel INTEGER,"
                           " number TEXT, name TEXT, unit TEXT);"
                           "CREATE TABLE sample(t_ms INTEGER NOT NULL, mono_ms INTEGER NOT NULL, series INTEGER NOT "
                           "NULL REFERENCES series(id), value REAL, text TEXT, alarm TEXT, outcome INTEGER NOT NULL,"
                           " source TEXT NOT NULL);"
                           "CREATE VIEW samples AS SELECT s.t_ms, s.mono_ms, c.device, c.channel, c.number, c.name,"
                           " c.unit, s.value, s.text, s.alarm, s.outcome, s.source, s.series FROM sample s JOIN series"
                           " c ON c.id = s.series;"
                           "INSERT INTO series VALUES(1, 3, 100, '30100', 'Temp1', 'degC');"
                           "INSERT INTO sample VALUES(1000, 0, 1, 21.5, NULL, NULL, 0, 'device');"
                           "INSERT INTO sample VALUES(2000, 1000, 1, NULL, NULL, NULL, 105, 'device');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  std::string error;
  sqlite3 *db = openForReading(path, error);
  ASSERT_NE(db, nullptr) << error;
  std::vector<SeriesInfo> series;
  ASSERT_TRUE(selectSeries(db, Filter{}, series, error)) << error;
  std::vector<Row> rows;
  ASSERT_TRUE(forEachRow(db, Filter{}, series, [&](const Row &r) { rows.push_back(r); }, error)) << error;
  ASSERT_EQ(rows.size(), 2u);
  // Rows from the old form come back with neither a last-good time nor a stale mark.
  EXPECT_FALSE(rows[1].stale.has_value());
  EXPECT_FALSE(rows[1].goodMs.has_value());
  sqlite3_close(db);

  {
    auto w = writerAt(path);
    ASSERT_NE(w, nullptr);
    size_t temp = w->addSeries(Series{3, 100, "30100", "Temp1", "degC"});
    // Worked trace of the expected result: 5000 fails, takes good_ms 1000 from the old file, and
    // is not stale (4000 ms after it). 12000 fails and is stale (11000 ms after it). 13000 is
    // good, so good_ms becomes 13000. The router failure at 14000 keeps good_ms 13000 and is not
    // stale.
    std::vector<Sample> ticks{sample(temp, 5000, std::nullopt, 105), sample(temp, 12000, std::nullopt, 105),
                              sample(temp, 13000, 22.0), sample(temp, 14000, std::nullopt, 5, Source::kRouter)};
    w->push(ticks);
    EXPECT_TRUE(w->stop());
  }
  db = openForReading(path, error);
  ASSERT_NE(db, nullptr) << error;
  EXPECT_EQ(count(db, "PRAGMA user_version"), kSchemaVersion);
  EXPECT_EQ(text(db, "SELECT group_concat(t_ms||' '||coalesce(good_ms,'-')||' '||coalesce(stale,'-'), '|') FROM "
                     "(SELECT * FROM samples ORDER BY t_ms)"),
            "1000 - -|2000 - -|5000 1000 0|12000 1000 1|13000 13000 0|14000 13000 0");
  sqlite3_close(db);
}

TEST(Store, ReadersSeeWholeTicksOnly) {
  ScratchDir dir;
  std::string path = dir.file("r.db");
  // 37 rows per tick against batches of 50: a tick must not be split across batches, so every row
  // count a reader sees is a multiple of 37.
  constexpr int kPerTick = 37, kTicks = 300;
  SampleWriter::Options options;
  options.flushMs = 1;
  options.batchRows = 50; // smaller than a tick: a tick must still never be split
  auto w = writerAt(path, options);
  std::vector<size_t> series;
  for (int c = 0; c < kPerTick; ++c)
    series.push_back(w->addSeries(Series{3, c, std::to_string(30000 + c), "", ""}));
  std::atomic<bool> done{false};
  std::vector<int64_t> seen;
  std::thread reader([&] {
    std::string error;
    sqlite3 *db = nullptr;
    // The reader polls until the writer has made the file readable, then counts rows until told to
    // stop.
    while (!db && !done.load())
      db = openForReading(path, error);
    while (db && !done.load())
      seen.push_back(count(db, "SELECT count(*) FROM sample"));
    sqlite3_close(db);
  });
  for (int t = 0; t < kTicks; ++t) {
    std::vector<Sample> tick;
    for (size_t s : series)
      tick.push_back(sample(s, 1000 + t, t));
    w->push(tick);
  }
  w->flush();
  done.store(true);
  reader.join();
  EXPECT_TRUE(w->stop());
  ASSERT_FALSE(seen.empty());
  for (int64_t n : seen)
    ASSERT_EQ(n % kPerTick, 0) << "a reader saw part of a tick: " << n << " rows";
  // 37 × 300 = 11100 rows written in all.
  EXPECT_EQ(w->status().written, static_cast<uint64_t>(kPerTick * kTicks));
}

TEST(Store, RetentionByAgeAndBySize) {
  ScratchDir dir;
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  {
    SampleWriter::Options options;
    options.retention.maxAgeMs = 3600 * 1000;
    auto w = writerAt(dir.file("age.db"), options);
    size_t s = w->addSeries(Series{3, 100, "30100", "Temp1", ""});
    // With a one-hour limit, the rows from 2 hours ago and from 3700 s ago are older than the
    // limit and are deleted; the rows from one minute ago and from now stay. value is REAL, so
    // group_concat prints 3.0,4.0.
    std::vector<Sample> rows{sample(s, now - 7200 * 1000, 1), sample(s, now - 3700 * 1000, 2), sample(s, now - 60000, 3),
                             sample(s, now, 4)};
    w->push(rows);
    w->flush();
    EXPECT_TRUE(w->stop());
    std::string error;
    sqlite3 *db = openForReading(dir.file("age.db"), error);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(text(db, "SELECT group_concat(value) FROM (SELECT value FROM sample ORDER BY t_ms)"), "3.0,4.0");
    sqlite3_close(db);
  }
  {
    SampleWriter::Options options;
    options.retention.maxBytes = 512 * 1024;
    auto w = writerAt(dir.file("size.db"), options);
    size_t s = w->addSeries(Series{3, 100, "30100", "Temp1", ""});
    std::vector<Sample> rows;
    for (int i = 0; i < 60000; ++i)
      rows.push_back(sample(s, now + i, i));
    w->push(rows);
    w->flush();
    EXPECT_TRUE(w->stop());
    std::string error;
    sqlite3 *db = openForReading(dir.file("size.db"), error);
    ASSERT_NE(db, nullptr);
    // Space in use is the pages that are not on the free list times the page size, and it must
    // stay within 512 KiB.
    int64_t used = (count(db, "PRAGMA page_count") - count(db, "PRAGMA freelist_count")) * count(db, "PRAGMA page_size");
    EXPECT_LE(used, 512 * 1024);
    int64_t left = count(db, "SELECT count(*) FROM sample");
    EXPECT_GT(left, 0);
    // The newest rows stay, the oldest went.
    EXPECT_EQ(count(db, "SELECT max(value) FROM sample"), 59999);
    // Deletion keeps a contiguous run of the newest rows: for example, if 20000 rows are left,
    // they hold values 40000 to 59999.
    EXPECT_EQ(count(db, "SELECT min(value) FROM sample"), 60000 - left);
    sqlite3_close(db);
  }
}

// A small tmpfs filled up while the writer runs: the writer says so, keeps the samples,
// and writes them once space returns; the file stays sound throughout.
class FullDisk : public ::testing::Test {
protected:
  void SetUp() override {
    // Skipped when the tmpfs could not be mounted, for example when not running as root; whyNot()
    // gives the reason.
    if (!disk.mounted())
      GTEST_SKIP() << disk.whyNot();
  }
  test::SmallDisk disk;
};

TEST_F(FullDisk, WriterWaitsForSpaceKeepsTheFileIntactAndRecordsWhatItCouldNotKeep) {
  SampleWriter::Options options;
  options.flushMs = 5;
  options.retryMs = 5;
  // At most 30000 samples are held in memory while the disk is full.
  options.maxWaiting = 30000;
  std::string path = disk.file("r.db");
  auto w = writerAt(path, options);
  ASSERT_TRUE(w);
  size_t a = w->addSeries(Series{3, 100, "30100", "Temp1", "degC"});
  size_t b = w->addSeries(Series{3, 101, "30101", "Temp2", "degC"});
  std::vector<Sample> first{sample(a, 1, 1.0), sample(b, 1, 2.0)};
  w->push(first);
  w->flush();
  ASSERT_EQ(w->status().written, 2u);

  ASSERT_TRUE(disk.fill());
  // More than the disk can take, and more than memory may hold.
  for (int t = 2; t < 20002; ++t) {
    std::vector<Sample> tick{sample(a, t, t), sample(b, t, -t)};
    w->push(tick);
  }
  w->flush();
  WriterStatus st = w->status();
  EXPECT_TRUE(st.failing);
  EXPECT_EQ(st.error, "the disk is full");
  EXPECT_EQ(st.waiting, 30000u);
  EXPECT_EQ(st.notKept, 10000u);
  {
    std::string error;
    sqlite3 *db = openForReading(path, error);
    ASSERT_NE(db, nullptr) << error;
    EXPECT_EQ(text(db, "PRAGMA integrity_check"), "ok");
    // Only the first tick is in the file: a batch that failed for lack of space left none of its
    // rows behind, and integrity_check still reports ok.
    EXPECT_EQ(count(db, "SELECT count(*) FROM sample"), 2) << "nothing of a failed batch reached the file";
    sqlite3_close(db);
  }

  disk.release();
  // Keeps flushing until the writer is no longer failing and nothing waits; there is no time limit
  // here.
  while (w->status().failing || w->status().waiting > 0)
    w->flush();
  EXPECT_TRUE(w->stop());
  std::string error;
  sqlite3 *db = openForReading(path, error);
  ASSERT_NE(db, nullptr) << error;
  EXPECT_EQ(text(db, "PRAGMA integrity_check"), "ok");
  // The 2 rows written first, plus the 30000 that waited in memory.
  EXPECT_EQ(count(db, "SELECT count(*) FROM sample WHERE outcome = 0"), 2 + 30000);
  // The samples beyond the memory bound are not silently gone: one row per channel says
  // how many, at the time the loss began.
  EXPECT_EQ(text(db, "SELECT group_concat(name||' '||t_ms||' '||text||' '||outcome||' '||source, '|') FROM "
                     "(SELECT * FROM samples WHERE source='recorder' ORDER BY name)"),
            "Temp1 15002 5000 samples not kept 3 recorder|Temp2 15002 5000 samples not kept 3 recorder");
  sqlite3_close(db);
}

} // namespace
} // namespace qvl::rec
