/*
 * Reads a recording back out of PostgreSQL. openPostgresForReading connects and refuses a database
 * without recorder_schema or of another schema version; a PostgresReader on the returned
 * connection then serves allSeries and rows. rows takes the series allSeries produced, sends their
 * ids as one array parameter and maps each returned series id back to its position in that list,
 * which is what Row::series holds.
 */
#include "services/recorder/postgres_records.h"

#include <cstdlib>
#include <map>

namespace qvl::rec {

// Two queries in turn: the first tells whether recorder_schema exists at all, so that a database
// of other tables gets its own message; only then is its version read.
PgConnection openPostgresForReading(const std::string &uri, std::string &error) {
  PgConnection conn = connectPostgres(uri, error);
  if (!conn)
    return nullptr;
  PGresult *r = PQexec(conn.get(), "SELECT to_regclass('recorder_schema') IS NOT NULL");
  bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
  if (!ok) {
    error = pgError(conn.get(), r);
  } else if (PQgetvalue(r, 0, 0)[0] != 't') {
    error = "not a recording database";
    ok = false;
  } else {
    PQclear(r);
    r = PQexec(conn.get(), "SELECT max(version) FROM recorder_schema");
    ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
    // A NULL maximum (an empty recorder_schema) reads as "?", which never equals the expected
    // version, so it ends in the version message.
    std::string version = ok && !PQgetisnull(r, 0, 0) ? PQgetvalue(r, 0, 0) : "?";
    if (!ok) {
      error = pgError(conn.get(), r);
    } else if (version != std::to_string(kPostgresSchemaVersion)) {
      error = "recording database of schema version " + version + "; this qvlrec reads version " +
              std::to_string(kPostgresSchemaVersion);
      ok = false;
    }
  }
  PQclear(r);
  return ok ? std::move(conn) : nullptr;
}

bool PostgresReader::allSeries(std::vector<SeriesInfo> &out, std::string &error) {
  // The site goes in as a parameter: an empty site matches every row through $1 = '', any other
  // only the series of that site.
  const char *params[] = {site_.c_str()};
  PGresult *r = PQexecParams(conn_,
                             "SELECT id, device, channel, number, name, unit FROM series WHERE $1 = '' OR site = $1 "
                             "ORDER BY id",
                             1, nullptr, params, nullptr, nullptr, 0);
  bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok)
    error = pgError(conn_, r);
  // Rows are appended to out, which is not cleared first.
  for (int i = 0; ok && i < PQntuples(r); ++i) {
    SeriesInfo s;
    s.id = std::strtoll(PQgetvalue(r, i, 0), nullptr, 10);
    s.device = std::atoi(PQgetvalue(r, i, 1));
    // A NULL channel leaves the SeriesInfo default in place.
    if (!PQgetisnull(r, i, 2))
      s.channel = std::atoi(PQgetvalue(r, i, 2));
    s.number = PQgetvalue(r, i, 3);
    s.name = PQgetvalue(r, i, 4);
    s.unit = PQgetvalue(r, i, 5);
    out.push_back(std::move(s));
  }
  PQclear(r);
  return ok;
}

// The rows come one at a time (single-row mode), so a long history never sits in memory whole.
bool PostgresReader::rows(const Filter &filter, const std::vector<SeriesInfo> &series,
                          const std::function<void(const Row &)> &callback, std::string &error) {
  std::map<int64_t, size_t> index;
  // ids becomes a PostgreSQL array literal and index maps each id to its position in series: for
  // ids 3 and 7, ids is "{3,7}" and index sends 3 to 0 and 7 to 1.
  std::string ids = "{";
  for (size_t i = 0; i < series.size(); ++i) {
    index[series[i].id] = i;
    ids += (i ? "," : "") + std::to_string(series[i].id);
  }
  ids += "}";
  // A missing bound becomes the widest int64 value, so with neither bound set every time of the
  // listed series matches.
  std::string from = std::to_string(filter.fromMs.value_or(INT64_MIN));
  std::string to = std::to_string(filter.toMs.value_or(INT64_MAX));
  const char *params[] = {ids.c_str(), from.c_str(), to.c_str()};
  if (!PQsendQueryParams(conn_,
                         "SELECT t_ms, series, value, text, alarm, outcome, source, good_ms, stale FROM sample "
                         "WHERE series = ANY($1::bigint[]) AND t_ms >= $2::bigint AND t_ms <= $3::bigint "
                         "ORDER BY t_ms, series, mono_ms",
                         3, nullptr, params, nullptr, nullptr, 0)) {
    error = pgError(conn_);
    return false;
  }
  // Single-row mode must be chosen right after the send and before the first PQgetResult; each row
  // then arrives as its own PGRES_SINGLE_TUPLE result and the query ends with an empty
  // PGRES_TUPLES_OK.
  PQsetSingleRowMode(conn_);
  bool ok = true;
  // The loop runs until PQgetResult returns null even after an error, since the connection takes
  // no further query until every result is read; once ok is false, later rows are cleared without
  // a callback.
  while (PGresult *r = PQgetResult(conn_)) {
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_SINGLE_TUPLE && ok) {
      Row row;
      row.wallMs = std::strtoll(PQgetvalue(r, 0, 0), nullptr, 10);
      row.series = index[std::strtoll(PQgetvalue(r, 0, 1), nullptr, 10)];
      if (!PQgetisnull(r, 0, 2))
        row.value = std::strtod(PQgetvalue(r, 0, 2), nullptr);
      row.text = PQgetvalue(r, 0, 3);
      row.alarm = PQgetvalue(r, 0, 4);
      row.outcome = std::atoi(PQgetvalue(r, 0, 5));
      row.source = PQgetvalue(r, 0, 6);
      if (!PQgetisnull(r, 0, 7))
        row.goodMs = std::strtoll(PQgetvalue(r, 0, 7), nullptr, 10);
      if (!PQgetisnull(r, 0, 8))
        row.stale = std::atoi(PQgetvalue(r, 0, 8)) != 0;
      callback(row);
    } else if (st != PGRES_SINGLE_TUPLE && st != PGRES_TUPLES_OK && ok) {
      error = pgError(conn_, r);
      ok = false;
    }
    PQclear(r);
  }
  return ok;
}

} // namespace qvl::rec
