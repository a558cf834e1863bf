// Reading the central history in PostgreSQL back for export, plot and stats: the series
// of one site (or of every site) and their rows, streamed row by row.
#pragma once

#include <string>

#include "services/recorder/postgres_connection.h"
#include "services/recorder/records.h"

namespace qvl::rec {

// Connects and checks that the database holds a recording of this schema version;
// nullptr with a message (never the password) when not.
PgConnection openPostgresForReading(const std::string &uri, std::string &error);

class PostgresReader : public RecordReader {
public:
  // site: the series of that site only; empty: of every site.
  PostgresReader(PGconn *conn, std::string site) : conn_(conn), site_(std::move(site)) {}
  bool allSeries(std::vector<SeriesInfo> &out, std::string &error) override;
  bool rows(const Filter &filter, const std::vector<SeriesInfo> &series,
            const std::function<void(const Row &)> &callback, std::string &error) override;

private:
  PGconn *conn_;
  std::string site_;
};

} // namespace qvl::rec
