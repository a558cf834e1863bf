// The recording in SQLite (WAL): the embedded default of one machine. One file holds
// the series, the samples and the `samples` view; the store writes each batch in one
// transaction and keeps the file within its retention by deleting the oldest rows.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "services/recorder/sample_store.h"

namespace qvl::rec {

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

class SqliteStore : public SampleStore {
public:
  // Takes over db (opened with openForWriting).
  explicit SqliteStore(sqlite3 *db);
  ~SqliteStore() override;
  SqliteStore(const SqliteStore &) = delete;
  SqliteStore &operator=(const SqliteStore &) = delete;

  std::map<Series, int64_t> lastGood() override;
  bool write(const std::vector<Sample> &batch, const std::vector<Series> &series, std::string &error) override;
  void retain(const Retention &retention, bool byAge) override;

private:
  int64_t seriesId(size_t index, const std::vector<Series> &series);

  sqlite3 *db_;
  sqlite3_stmt *insert_ = nullptr;
  std::vector<int64_t> seriesIds_; // by series index; 0 while not known
};

} // namespace qvl::rec
