// Reading a recording back: which series the caller asked for and their rows in time
// order, as export, plot and stats use them, from an SQLite file (SqliteReader) or the
// central history in PostgreSQL (PostgresReader, postgres_records.h).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/recorder/store.h"

namespace qvl::rec {

struct Filter {
  std::vector<std::string> channels; // "Temp1", "30100", "3:Temp1", "3:30100"; empty: all
  std::optional<int64_t> fromMs, toMs;
};

struct SeriesInfo {
  int64_t id = 0;
  int device = 0;
  std::optional<int> channel;
  std::string number, name, unit;
  std::string label() const; // "3:Temp1", else "3:30100"
};

struct Row {
  int64_t wallMs = 0;
  size_t series = 0; // index into the series list
  std::optional<double> value;
  std::string text, alarm;
  int outcome = 0;
  std::string source;
  std::optional<int64_t> goodMs; // when the channel was last read good; none: never, or not recorded
  std::optional<bool> stale;     // none: the row carries no mark (written before marks were kept)
  bool ok() const { return outcome == 0 && source == "device"; }
  // A tick whose time passed while an earlier one was still being read.
  bool missed() const { return source == "recorder" && outcome == code::kTickMissed; }
};

// Where rows are read from.
class RecordReader {
public:
  virtual ~RecordReader() = default;
  // Every series, in id order.
  virtual bool allSeries(std::vector<SeriesInfo> &out, std::string &error) = 0;
  // The rows of the series within the filter's times, ordered by time, then series.
  virtual bool rows(const Filter &filter, const std::vector<SeriesInfo> &series,
                    const std::function<void(const Row &)> &callback, std::string &error) = 0;
};

// A recording database file (opened with openForReading; not taken over).
class SqliteReader : public RecordReader {
public:
  explicit SqliteReader(sqlite3 *db) : db_(db) {}
  bool allSeries(std::vector<SeriesInfo> &out, std::string &error) override;
  bool rows(const Filter &filter, const std::vector<SeriesInfo> &series,
            const std::function<void(const Row &)> &callback, std::string &error) override;

private:
  sqlite3 *db_;
};

// Comma-separated channel lists ("Temp1,3:30101") as a Filter takes them.
std::vector<std::string> splitList(const std::string &text);

// The series that match the filter's channels, in id order.
bool selectSeries(RecordReader &reader, const Filter &filter, std::vector<SeriesInfo> &out, std::string &error);
bool selectSeries(sqlite3 *db, const Filter &filter, std::vector<SeriesInfo> &out, std::string &error);

// Calls back with every row of the given series within the filter's times, ordered by
// time, then series.
bool forEachRow(RecordReader &reader, const Filter &filter, const std::vector<SeriesInfo> &series,
                const std::function<void(const Row &)> &callback, std::string &error);
bool forEachRow(sqlite3 *db, const Filter &filter, const std::vector<SeriesInfo> &series,
                const std::function<void(const Row &)> &callback, std::string &error);

} // namespace qvl::rec
