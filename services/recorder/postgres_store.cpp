/*
 * Writes recorded samples to PostgreSQL and keeps the day partitions of the sample table.
 * setUpPostgresSchema, run by open under an advisory lock, either finds the schema at the version
 * this code writes or creates it; open then ensures partitions for today and the next two days.
 * Each write reconnects if needed, creates the partitions its samples fall in, then in one
 * transaction resolves series ids (cached in ids_) and streams the rows with COPY. On failure lost
 * drops a broken connection or rolls back the open transaction and forgets the cached partitions
 * and ids. retain drops whole past day partitions by age or total size.
 */
#include "services/recorder/postgres_store.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "services/recorder/selection.h"

namespace qvl::rec {

namespace {

// Taken while the schema or partitions are made, so that recorders of several sites
// starting together do not trip over each other's CREATE.
constexpr const char *kLockSql = "SELECT pg_advisory_xact_lock(1364610130)"; // "QVLR"

// Run only when setUpPostgresSchema finds none of recorder_schema, series and sample. sample is
// range-partitioned on t_ms and has no partitions of its own: a row can be stored only once
// makePartitions has created the day it falls in. The samples view joins each row with its series'
// fields.
constexpr const char *kSchemaSqlPg =
    "CREATE TABLE recorder_schema(version integer NOT NULL);"
    "CREATE TABLE IF NOT EXISTS series("
    " id bigserial PRIMARY KEY, site text NOT NULL, device integer NOT NULL, channel integer,"
    " number text, name text, unit text);"
    "CREATE INDEX IF NOT EXISTS series_site ON series(site);"
    "CREATE TABLE IF NOT EXISTS sample("
    " t_ms bigint NOT NULL, mono_ms bigint NOT NULL, series bigint NOT NULL REFERENCES series(id),"
    " value double precision, text text, alarm text, outcome integer NOT NULL, source text NOT NULL,"
    " good_ms bigint, stale integer, site text NOT NULL) PARTITION BY RANGE (t_ms);"
    "CREATE INDEX IF NOT EXISTS sample_series_time ON sample(series, t_ms);"
    "CREATE INDEX IF NOT EXISTS sample_time ON sample(t_ms);"
    "CREATE OR REPLACE VIEW samples AS SELECT"
    " s.t_ms, s.mono_ms, c.device, c.channel, c.number, c.name, c.unit,"
    " s.value, s.text, s.alarm, s.outcome, s.source, s.series, s.good_ms, s.stale, s.site"
    " FROM sample s JOIN series c ON c.id = s.series;";

// Floors to the start of the UTC day: integer division truncates toward zero, so negative times
// are shifted down first. ms = kDayMs + 5 gives kDayMs; ms = -1 gives -kDayMs rather than 0.
int64_t dayOf(int64_t ms) { return (ms >= 0 ? ms / kDayMs : (ms - kDayMs + 1) / kDayMs) * kDayMs; }

// A text as valid UTF-8 without NUL (what a PostgreSQL text takes): bytes that are not
// UTF-8 become U+FFFD, so that a device's odd byte never makes a batch unwritable.
std::string cleanText(const std::string &in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  // The lead byte gives the sequence length (1 to 4, or 0 for a byte that cannot start one) and
  // every following byte must be of the form 10xxxxxx. The extra checks reject overlong forms (C0,
  // C1, E0 below A0, F0 below 90), UTF-16 surrogates (ED A0 and up) and code points past U+10FFFF
  // (F4 90 and up, F5 and up).
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool ok = n > 0 && i + n <= in.size();
    for (size_t k = 1; ok && k < n; ++k)
      ok = (static_cast<unsigned char>(in[i + k]) & 0xc0) == 0x80;
    if (ok && n == 2)
      ok = c >= 0xc2;
    if (ok && n == 3) {
      unsigned char d = static_cast<unsigned char>(in[i + 1]);
      ok = !(c == 0xe0 && d < 0xa0) && !(c == 0xed && d >= 0xa0);
    }
    if (ok && n == 4) {
      unsigned char d = static_cast<unsigned char>(in[i + 1]);
      ok = c <= 0xf4 && !(c == 0xf0 && d < 0x90) && !(c == 0xf4 && d >= 0x90);
    }
    // Only the first byte of a bad sequence is replaced and scanning resumes at the next byte, so
    // "A\xff" becomes "A" followed by the three bytes of U+FFFD.
    if (!ok) {
      out += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    // A NUL is valid one-byte UTF-8 but a PostgreSQL text cannot hold it, so it is dropped.
    if (c != 0)
      out.append(in, i, n);
    i += n;
  }
  return out;
}

// A field of COPY's text format: \N for NULL, backslash escapes for what would end it.
void copyText(std::string &line, const std::string &text) {
  // An empty text is written as NULL, matching seriesId, which stores empty texts as NULL too.
  if (text.empty()) {
    line += "\\N";
    return;
  }
  // Tab, newline and carriage return would end the field or the row and a backslash would start an
  // escape, so each is written as its escape.
  for (char c : cleanText(text)) {
    switch (c) {
    case '\\': line += "\\\\"; break;
    case '\t': line += "\\t"; break;
    case '\n': line += "\\n"; break;
    case '\r': line += "\\r"; break;
    default: line += c;
    }
  }
}

} // namespace

// The name is the UTC date of the day, sample_YYYYMMDD; retain parses such names back into day
// starts, so the two formats must stay in step.
std::string partitionName(int64_t dayStartMs) {
  time_t t = static_cast<time_t>(dayStartMs / 1000);
  tm utc{};
  gmtime_r(&t, &utc);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "sample_%04d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
  return buffer;
}

// All checks and the creation run in one transaction holding the advisory lock, so a second
// recorder waits here until the first has committed and then finds the finished schema.
bool setUpPostgresSchema(PGconn *conn, std::string &error) {
  if (!pgExec(conn, "BEGIN", error))
    return false;
  bool ok = pgExec(conn, kLockSql, error);
  if (ok) {
    PGresult *r = PQexec(conn, "SELECT to_regclass('recorder_schema') IS NOT NULL, to_regclass('sample') IS NOT NULL, "
                               "to_regclass('series') IS NOT NULL");
    ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
    if (!ok)
      error = pgError(conn, r);
    bool versioned = ok && PQgetvalue(r, 0, 0)[0] == 't';
    // others: series or sample exists without recorder_schema, that is, tables this code did not
    // make.
    bool others = ok && (PQgetvalue(r, 0, 1)[0] == 't' || PQgetvalue(r, 0, 2)[0] == 't');
    PQclear(r);
    if (ok && versioned) {
      r = PQexec(conn, "SELECT min(version), max(version) FROM recorder_schema");
      // min and max must agree and equal kPostgresSchemaVersion; an empty recorder_schema gives a
      // NULL minimum and its own message.
      ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 && !PQgetisnull(r, 0, 0);
      std::string version = ok ? PQgetvalue(r, 0, 1) : "?";
      if (ok && (version != PQgetvalue(r, 0, 0) || version != std::to_string(kPostgresSchemaVersion))) {
        error = "recording database of schema version " + version + "; this qvlrec writes version " +
                std::to_string(kPostgresSchemaVersion);
        ok = false;
      } else if (!ok) {
        error = PQresultStatus(r) == PGRES_TUPLES_OK ? "recorder_schema holds no version" : pgError(conn, r);
      }
      PQclear(r);
    } else if (ok && others) {
      error = "not a recording database (it holds other tables named series or sample)";
      ok = false;
    } else if (ok) {
      ok = pgExec(conn, kSchemaSqlPg, error) &&
           pgExec(conn, "INSERT INTO recorder_schema VALUES(" + std::to_string(kPostgresSchemaVersion) + ")", error);
    }
  }
  // A failed statement leaves the transaction aborted, so it is rolled back; the rollback's own
  // error goes to ignored so that error keeps the first message.
  std::string ignored;
  if (ok)
    return pgExec(conn, "COMMIT", error);
  pgExec(conn, "ROLLBACK", ignored);
  return false;
}

PostgresStore::PostgresStore(std::string uri, std::string site) : uri_(std::move(uri)), site_(std::move(site)) {}

// Every cache is reset first, so a reopen starts from what the server holds.
bool PostgresStore::open(std::string &error) {
  conn_.reset();
  days_.clear();
  ids_.clear();
  reached_ = false;
  PgConnection conn = connectPostgres(uri_, error);
  if (!conn)
    return false;
  // reached_ is true from here on, even when the schema check below fails.
  reached_ = true;
  if (!setUpPostgresSchema(conn.get(), error))
    return false;
  // conn_ is set before makePartitions, which issues its statements on conn_.
  conn_ = std::move(conn);
  // An empty set asks only for today and the next two days.
  if (!makePartitions({}, clockMs(CLOCK_REALTIME), error)) {
    lost();
    return false;
  }
  return true;
}

bool PostgresStore::connected() { return conn_ && PQstatus(conn_.get()) == CONNECTION_OK; }

// After a failure: a connection that broke is dropped (the next write connects anew);
// what this side knew of partitions and series is looked up again.
void PostgresStore::lost() {
  // A broken connection is dropped; a live one still inside a transaction (a batch that failed
  // midway) is rolled back, so the next BEGIN does not land in an aborted transaction.
  if (conn_ && PQstatus(conn_.get()) != CONNECTION_OK)
    conn_.reset();
  else if (conn_ && PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) {
    std::string ignored;
    pgExec(conn_.get(), "ROLLBACK", ignored);
  }
  // The rollback undoes any series rows inserted in that transaction, so cached ids could name
  // rows that no longer exist; both caches are rebuilt on demand.
  days_.clear();
  ids_.clear();
}

// Partitions are made in a transaction of their own, committed before write opens its batch
// transaction. Example: with nowMs in day D and samples on D-1 and D, wanted is D-1, D, D+1 and
// D+2, and only the days missing from days_ get a CREATE.
bool PostgresStore::makePartitions(const std::set<int64_t> &days, int64_t nowMs, std::string &error) {
  std::set<int64_t> wanted = days;
  for (int i = 0; i < 3; ++i)
    wanted.insert(dayOf(nowMs) + i * kDayMs);
  std::string sql;
  for (int64_t day : wanted)
    if (!days_.count(day))
      sql += "CREATE TABLE IF NOT EXISTS " + partitionName(day) + " PARTITION OF sample FOR VALUES FROM (" +
             std::to_string(day) + ") TO (" + std::to_string(day + kDayMs) + ");";
  if (sql.empty())
    return true;
  if (!pgExec(conn_.get(), "BEGIN", error))
    return false;
  std::string ignored;
  if (!pgExec(conn_.get(), kLockSql, error) || !pgExec(conn_.get(), sql, error) ||
      !pgExec(conn_.get(), "COMMIT", error)) {
    pgExec(conn_.get(), "ROLLBACK", ignored);
    return false;
  }
  // days_ grows only after COMMIT, so a failed attempt is retried in full.
  days_.insert(wanted.begin(), wanted.end());
  return true;
}

// For each series of this site, the good_ms of its latest sample that has one; series with no such
// sample are left out. Two rows that map to the same Series key keep the larger time. An empty map
// comes back when disconnected or when the query fails.
std::map<Series, int64_t> PostgresStore::lastGood() {
  std::map<Series, int64_t> out;
  if (!connected())
    return out;
  const char *params[] = {site_.c_str()};
  PGresult *r = PQexecParams(conn_.get(),
                             "SELECT c.device, c.channel, c.number, c.name, c.unit, (SELECT s.good_ms FROM sample s "
                             "WHERE s.series = c.id AND s.good_ms IS NOT NULL ORDER BY s.t_ms DESC LIMIT 1) "
                             "FROM series c WHERE c.site = $1",
                             1, nullptr, params, nullptr, nullptr, 0);
  if (PQresultStatus(r) == PGRES_TUPLES_OK) {
    for (int i = 0; i < PQntuples(r); ++i) {
      if (PQgetisnull(r, i, 5))
        continue;
      Series s;
      s.device = static_cast<int16_t>(std::stoi(PQgetvalue(r, i, 0)));
      if (!PQgetisnull(r, i, 1))
        s.channel = std::stoi(PQgetvalue(r, i, 1));
      s.number = PQgetvalue(r, i, 2);
      s.name = PQgetvalue(r, i, 3);
      s.unit = PQgetvalue(r, i, 4);
      int64_t &good = out[s];
      good = std::max<int64_t>(good, std::stoll(PQgetvalue(r, i, 5)));
    }
  }
  PQclear(r);
  return out;
}

// ids_ is indexed by the series' position in the series vector, with 0 for not yet known. It looks
// up first and inserts only when the lookup returned no row and set no error. IS NOT DISTINCT FROM
// lets NULL fields match NULL, and ORDER BY id picks the oldest of duplicate rows. Called inside
// write's transaction, so an insert stands only if the batch commits.
int64_t PostgresStore::seriesId(size_t index, const std::vector<Series> &series, std::string &error) {
  if (index < ids_.size() && ids_[index] > 0)
    return ids_[index];
  if (index >= series.size()) {
    error = "a sample of an unknown series";
    return -1;
  }
  const Series &s = series[index];
  std::string device = std::to_string(s.device);
  std::string channel = s.channel ? std::to_string(*s.channel) : "";
  std::string number = cleanText(s.number), name = cleanText(s.name), unit = cleanText(s.unit);
  // Empty texts are NULL, as in SQLite.
  const char *params[] = {site_.c_str(), device.c_str(), s.channel ? channel.c_str() : nullptr,
                          number.empty() ? nullptr : number.c_str(), name.empty() ? nullptr : name.c_str(),
                          unit.empty() ? nullptr : unit.c_str()};
  int64_t id = -1;
  PGresult *r = PQexecParams(conn_.get(),
                             "SELECT id FROM series WHERE site = $1 AND device = $2::integer AND channel IS NOT "
                             "DISTINCT FROM $3::integer AND number IS NOT DISTINCT FROM $4 AND name IS NOT DISTINCT "
                             "FROM $5 AND unit IS NOT DISTINCT FROM $6 ORDER BY id LIMIT 1",
                             6, nullptr, params, nullptr, nullptr, 0);
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1)
    id = std::stoll(PQgetvalue(r, 0, 0));
  else if (PQresultStatus(r) != PGRES_TUPLES_OK)
    error = pgError(conn_.get(), r);
  PQclear(r);
  if (id < 0 && error.empty()) {
    r = PQexecParams(conn_.get(),
                     "INSERT INTO series(site, device, channel, number, name, unit) VALUES($1, $2::integer, "
                     "$3::integer, $4, $5, $6) RETURNING id",
                     6, nullptr, params, nullptr, nullptr, 0);
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1)
      id = std::stoll(PQgetvalue(r, 0, 0));
    else
      error = pgError(conn_.get(), r);
    PQclear(r);
  }
  // Only a real id is cached; -1 leaves the slot to be looked up again.
  if (id > 0) {
    if (ids_.size() <= index)
      ids_.resize(index + 1, 0);
    ids_[index] = id;
  }
  return id;
}

// One transaction for the whole batch: the series it needs, then its rows by COPY.
bool PostgresStore::write(const std::vector<Sample> &batch, const std::vector<Series> &series, std::string &error) {
  // A disconnected store reconnects here, so a write after a failure tries the server again.
  if (!connected() && !open(error))
    return false;
  std::set<int64_t> days;
  for (const Sample &s : batch)
    days.insert(dayOf(s.wallMs));
  auto fail = [&] {
    lost();
    return false;
  };
  // Partitions come first, outside the batch transaction: a COPY row whose day has no partition
  // would fail the whole COPY.
  if (!makePartitions(days, clockMs(CLOCK_REALTIME), error))
    return fail();
  if (!pgExec(conn_.get(), "BEGIN", error))
    return fail();
  // The series first: nothing else can be asked while COPY runs.
  std::vector<int64_t> ids(batch.size());
  for (size_t i = 0; i < batch.size(); ++i)
    if ((ids[i] = seriesId(batch[i].series, series, error)) < 0)
      return fail();
  PGresult *r = PQexec(conn_.get(), "COPY sample(t_ms, mono_ms, series, value, text, alarm, outcome, source, good_ms, "
                                    "stale, site) FROM STDIN");
  bool copying = PQresultStatus(r) == PGRES_COPY_IN;
  if (!copying)
    error = pgError(conn_.get(), r);
  PQclear(r);
  if (!copying)
    return fail();
  // The rows go in pieces of about a megabyte, so that a long backlog written at once
  // (samples that waited for the server) is never one huge buffer.
  constexpr size_t kPiece = 1 << 20;
  // site is escaped once and appended to every row.
  std::string data, site;
  copyText(site, site_);
  data.reserve(kPiece + 4096);
  bool sent = true;
  // Once one PQputCopyData fails, sent stays false and later pieces are only discarded.
  auto send = [&] {
    sent = sent && PQputCopyData(conn_.get(), data.data(), static_cast<int>(data.size())) == 1;
    data.clear();
  };
  char number[40];
  for (size_t i = 0; i < batch.size() && sent; ++i) {
    const Sample &s = batch[i];
    // Each row is the table's columns in the COPY list's order, tab-separated and newline-ended,
    // with \N for NULL.
    data += std::to_string(s.wallMs) + '\t' + std::to_string(s.monoMs) + '\t' + std::to_string(ids[i]) + '\t';
    if (s.value) {
      // %.17g gives enough significant digits that the double reads back as the same value.
      std::snprintf(number, sizeof number, "%.17g", *s.value);
      data += number;
    } else {
      data += "\\N";
    }
    data += '\t';
    copyText(data, s.text);
    data += '\t';
    copyText(data, s.alarm);
    data += '\t' + std::to_string(s.outcome) + '\t' + sourceName(s.source) + '\t';
    // Rows about the recording itself (samples not kept) carry no stale mark.
    data += s.staleBoundMs > 0 && s.goodMs > 0 ? std::to_string(s.goodMs) : std::string("\\N");
    data += '\t';
    data += s.staleBoundMs > 0 ? (s.stale ? "1" : "0") : "\\N";
    data += '\t' + site + '\n';
    if (data.size() >= kPiece)
      send();
  }
  if (!data.empty())
    send();
  // Ending with an error text when a piece was not sent makes the server fail the COPY instead of
  // storing part of it.
  if (PQputCopyEnd(conn_.get(), sent ? nullptr : "not sent") != 1)
    sent = false;
  bool copied = true;
  // All results are read until null so the connection is free again; only the first error is kept.
  while (PGresult *done = PQgetResult(conn_.get())) {
    if (PQresultStatus(done) != PGRES_COMMAND_OK) {
      if (copied)
        error = pgError(conn_.get(), done);
      copied = false;
    }
    PQclear(done);
  }
  if (!sent || !copied) {
    if (error.empty())
      error = pgError(conn_.get());
    return fail();
  }
  if (!pgExec(conn_.get(), "COMMIT", error))
    return fail();
  return true;
}

void PostgresStore::retain(const Retention &retention, bool byAge) {
  // Nothing to do unless connected and a limit applies; the age limit counts only when byAge is
  // set.
  if (!connected() || (!(byAge && retention.maxAgeMs) && !retention.maxBytes))
    return;
  // The day partitions, oldest first, with their sizes.
  PGresult *r = PQexec(conn_.get(), "SELECT c.relname, pg_total_relation_size(c.oid) FROM pg_inherits i "
                                    "JOIN pg_class c ON c.oid = i.inhrelid WHERE i.inhparent = 'sample'::regclass "
                                    "ORDER BY c.relname");
  std::vector<std::pair<int64_t, int64_t>> parts; // day start, bytes
  int64_t total = 0;
  if (PQresultStatus(r) == PGRES_TUPLES_OK) {
    for (int i = 0; i < PQntuples(r); ++i) {
      // Every partition counts toward total, but only names of the form sample_YYYYMMDD (15
      // characters) become candidates; timegm turns the date back into its UTC day start.
      std::string name = PQgetvalue(r, i, 0);
      int64_t bytes = std::stoll(PQgetvalue(r, i, 1));
      total += bytes;
      tm day{};
      if (name.size() != 15 || name.rfind("sample_", 0) != 0 ||
          std::sscanf(name.c_str() + 7, "%4d%2d%2d", &day.tm_year, &day.tm_mon, &day.tm_mday) != 3)
        continue;
      day.tm_year -= 1900;
      day.tm_mon -= 1;
      parts.emplace_back(static_cast<int64_t>(timegm(&day)) * 1000, bytes);
    }
  }
  PQclear(r);
  int64_t now = clockMs(CLOCK_REALTIME), today = dayOf(now);
  std::string error;
  for (auto [day, bytes] : parts) {
    // Names sort in date order, so the loop meets past days first and stops at today's; today's
    // and later partitions are never dropped.
    if (day >= today)
      break;
    // A day is old when its whole span ends at or before now minus maxAgeMs: with a maxAgeMs of
    // seven days, the partition of day D goes once D plus one day lies seven days in the past.
    bool old = byAge && retention.maxAgeMs && day + kDayMs <= now - static_cast<int64_t>(retention.maxAgeMs);
    // large: while the total of all partitions stays above maxBytes, the oldest past days are
    // dropped one after another, each subtracting its size.
    bool large = retention.maxBytes && total > static_cast<int64_t>(retention.maxBytes);
    if (!old && !large)
      continue;
    // A failed DROP ends the pass; days_ forgets a dropped day, so a later write recreates it if a
    // sample falls there.
    if (!pgExec(conn_.get(), "DROP TABLE IF EXISTS " + partitionName(day), error))
      break;
    days_.erase(day);
    total -= bytes;
  }
}

} // namespace qvl::rec
