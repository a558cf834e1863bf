/*
 * Reads the recorder's SQLite database read-only and turns its rows into TrendSeries. readTrends
 * walks every series row, keeps those the query matches, and feeds each one's samples in the
 * window through a fresh Thinner, whose finish gives the points. readLatest uses one joined query
 * that pairs each series with its newest non-null sample. Each call opens its own connection; on
 * failure it returns false with a message, and out keeps the series gathered before the failure.
 */
#include "services/web/trends.h"

#include <sqlite3.h>

#include <memory>

#include "platform/ini.h"

namespace qvl::web {

Thinner::Thinner(int64_t from, int64_t to, size_t maxPoints)
    : from_(from), to_(to), spans_(maxPoints / 2 > 0 ? maxPoints / 2 : 1) {}

void Thinner::flush() {
  if (!span_.used)
    return;
  // One sample, or samples all equal to the first (the strict comparisons in add leave both
  // extremes at its time), gives one point; otherwise both extremes go out, the earlier first, so
  // the output stays in time order.
  if (span_.tMin == span_.tMax && span_.vMin == span_.vMax) {
    out_.emplace_back(span_.tMin, span_.vMin);
  } else if (span_.tMin <= span_.tMax) {
    out_.emplace_back(span_.tMin, span_.vMin);
    out_.emplace_back(span_.tMax, span_.vMax);
  } else {
    out_.emplace_back(span_.tMax, span_.vMax);
    out_.emplace_back(span_.tMin, span_.vMin);
  }
  span_ = Span{};
}

void Thinner::add(int64_t t, double v) {
  if (t < from_ || t > to_)
    return;
  // Spans by the sample's place in the window; 128-bit product so that wide windows
  // in milliseconds cannot overflow.
  __int128 width = static_cast<__int128>(to_) - from_ + 1;
  // The index lies in 0..spans_-1 because t - from_ < width. Example: from 0, to 999, 250 spans: t
  // 3 gives 3*250/1000 = 0 and t 4 gives 1.
  auto span = static_cast<int64_t>((static_cast<__int128>(t - from_) * static_cast<__int128>(spans_)) / width);
  // Samples come in time order, so a new index means the last span is complete; current_ starts at
  // -1, and flushing the unused first span does nothing.
  if (span != current_) {
    flush();
    current_ = span;
  }
  if (!span_.used) {
    span_ = Span{true, t, t, v, v};
    return;
  }
  // Ties keep the earlier sample's time.
  if (v < span_.vMin)
    span_.vMin = v, span_.tMin = t;
  if (v > span_.vMax)
    span_.vMax = v, span_.tMax = t;
}

std::vector<std::pair<int64_t, double>> Thinner::finish() {
  flush();
  // out_ is moved out, so a Thinner gives its points once.
  return std::move(out_);
}

namespace {

struct DbClose {
  void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
struct StmtClose {
  void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtClose>;

Db open(const std::string &path, std::string &error) {
  sqlite3 *raw = nullptr;
  // The connection lives only in this call, so it is never shared between threads.
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    // The message is read before db closes the handle on return; a null handle means SQLite could
    // not allocate one.
    error = db ? sqlite3_errmsg(db.get()) : "out of memory";
    return nullptr;
  }
  // Waits up to 2000 ms while the database is locked instead of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(db.get(), 2000);
  return db;
}

Stmt prepare(sqlite3 *db, const char *sql, std::string &error) {
  sqlite3_stmt *raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
    sqlite3_finalize(raw);
    return nullptr;
  }
  return Stmt(raw);
}

std::string column(sqlite3_stmt *s, int i) {
  auto *text = sqlite3_column_text(s, i);
  return text ? std::string(reinterpret_cast<const char *>(text)) : std::string();
}

// Column 0, the series id, is left to the caller; a NULL channel leaves the optional empty.
TrendSeries seriesRow(sqlite3_stmt *s) {
  TrendSeries t;
  t.device = sqlite3_column_int(s, 1);
  if (sqlite3_column_type(s, 2) != SQLITE_NULL)
    t.channel = sqlite3_column_int(s, 2);
  t.number = column(s, 3);
  t.name = column(s, 4);
  t.unit = column(s, 5);
  return t;
}

// An empty channel list matches nothing; a channel matches its number exactly or a non-empty name
// without regard to case.
bool matches(const TrendSeries &s, const TrendQuery &q) {
  if (q.device >= 0 && s.device != q.device)
    return false;
  for (auto &c : q.channels)
    if (c == s.number || (!s.name.empty() && equalsNoCase(c, s.name)))
      return true;
  return false;
}

} // namespace

bool readTrends(const std::string &dbPath, const TrendQuery &q, std::vector<TrendSeries> &out, std::string &error) {
  Db db = open(dbPath, error);
  if (!db)
    return false;
  Stmt series = prepare(db.get(), "SELECT id, device, channel, number, name, unit FROM series ORDER BY id", error);
  // Prepared once and reused for every matching series by reset and rebinding.
  Stmt samples = prepare(db.get(),
                         "SELECT t_ms, value FROM sample WHERE series = ?1 AND t_ms BETWEEN ?2 AND ?3 "
                         "AND value IS NOT NULL ORDER BY t_ms",
                         error);
  if (!series || !samples)
    return false;
  int rc;
  while ((rc = sqlite3_step(series.get())) == SQLITE_ROW) {
    TrendSeries t = seriesRow(series.get());
    if (!matches(t, q))
      continue;
    Thinner thin(q.from, q.to, q.points);
    sqlite3_reset(samples.get());
    sqlite3_bind_int64(samples.get(), 1, sqlite3_column_int64(series.get(), 0));
    sqlite3_bind_int64(samples.get(), 2, q.from);
    sqlite3_bind_int64(samples.get(), 3, q.to);
    int src;
    while ((src = sqlite3_step(samples.get())) == SQLITE_ROW)
      thin.add(sqlite3_column_int64(samples.get(), 0), sqlite3_column_double(samples.get(), 1));
    // The loop stops on any result but a row; only SQLITE_DONE means every sample was read.
    if (src != SQLITE_DONE) {
      error = sqlite3_errmsg(db.get());
      return false;
    }
    t.points = thin.finish();
    out.push_back(std::move(t));
  }
  if (rc != SQLITE_DONE) {
    error = sqlite3_errmsg(db.get());
    return false;
  }
  return true;
}

bool readLatest(const std::string &dbPath, std::vector<TrendSeries> &out, std::string &error) {
  Db db = open(dbPath, error);
  if (!db)
    return false;
  // The subquery picks the newest non-null sample of each series; a series without one drops out
  // of the inner join.
  Stmt st = prepare(db.get(),
                    "SELECT c.id, c.device, c.channel, c.number, c.name, c.unit, s.t_ms, s.value FROM series c "
                    "JOIN sample s ON s.rowid = (SELECT rowid FROM sample WHERE series = c.id AND value IS NOT NULL "
                    "ORDER BY t_ms DESC LIMIT 1) ORDER BY c.device, c.number, c.name",
                    error);
  if (!st)
    return false;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    TrendSeries t = seriesRow(st.get());
    t.points.emplace_back(sqlite3_column_int64(st.get(), 6), sqlite3_column_double(st.get(), 7));
    out.push_back(std::move(t));
  }
  if (rc != SQLITE_DONE) {
    error = sqlite3_errmsg(db.get());
    return false;
  }
  return true;
}

} // namespace qvl::web
