// The recording in PostgreSQL: the central history of a plant, where the recorders of
// several sites write (each row carries its site). The schema is SQLite's plus a `site`
// column; `sample` is partitioned by day (RANGE on t_ms, UTC days), partitions are made
// ahead of need (today and the next two days) and retention drops whole partitions.
// Each batch is one transaction, its rows sent with COPY. A server that cannot be
// reached makes write() fail; the writer keeps the samples and tries again, and the
// store connects anew.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "services/recorder/postgres_connection.h"
#include "services/recorder/sample_store.h"

namespace qvl::rec {

constexpr int64_t kDayMs = 86400000;

// "sample_20261215": the partition of the UTC day that starts at dayStartMs.
std::string partitionName(int64_t dayStartMs);

// Makes the schema when the database has none; false with a message when the database
// holds another application's tables or a recording of another schema version.
bool setUpPostgresSchema(PGconn *conn, std::string &error);

class PostgresStore : public SampleStore {
public:
  PostgresStore(std::string uri, std::string site);

  // Connects and makes the schema and the partitions from today on; false with a
  // message. reached() then tells whether the server answered (a fault of the database
  // itself, not worth waiting for) or not (the writer waits for it).
  bool open(std::string &error);
  bool reached() const { return reached_; }

  std::map<Series, int64_t> lastGood() override;
  bool write(const std::vector<Sample> &batch, const std::vector<Series> &series, std::string &error) override;
  // By age: drops each day's partition whose whole day is older than maxAgeMs. By size:
  // drops the oldest days' partitions (never today's or later) while the partitions
  // together are larger than maxBytes.
  void retain(const Retention &retention, bool byAge) override;
  // The partitions of the days in `days` (UTC day starts) and of today and the next two.
  bool makePartitions(const std::set<int64_t> &days, int64_t nowMs, std::string &error);

private:
  bool connected();
  void lost();
  int64_t seriesId(size_t index, const std::vector<Series> &series, std::string &error);

  std::string uri_, site_;
  PgConnection conn_;
  bool reached_ = false;
  std::set<int64_t> days_;   // partitions known to exist
  std::vector<int64_t> ids_; // series ids by series index; 0 while not known
};

} // namespace qvl::rec
