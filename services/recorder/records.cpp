/*
 * Reads a recording back from an SQLite file. allSeries loads every series row, selectSeries
 * narrows that list to the filter's channel references, and rows streams the matching samples to a
 * callback in time order. Row::series is a position in the list handed to rows, so callers pass
 * the list selectSeries produced to forEachRow. The sqlite3 overloads wrap the handle in a
 * SqliteReader for that one call, and the reader does not take the handle over.
 */
#include "services/recorder/records.h"

#include <map>

#include "platform/ini.h"
#include "services/recorder/store.h"

namespace qvl::rec {

// With device 3, an empty name and number "30100", this gives "3:30100"; a non-empty name always
// wins over the number.
std::string SeriesInfo::label() const {
  return std::to_string(device) + ":" + (name.empty() ? number : name);
}

// Empty items are dropped, so "Temp1,,3:30101," gives two items and empty text gives none; the
// loop also runs at start == size so that a trailing comma's empty item is reached and skipped.
std::vector<std::string> splitList(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty())
      out.push_back(item);
    if (comma == std::string::npos)
      break;
    start = comma + 1;
  }
  return out;
}

namespace {

// With a colon, the text before it must equal the device printed in decimal ("03" never matches
// device 3). Without one, any device matches. The name compares without case, the number exactly,
// and an empty name or number never matches.
bool matches(const SeriesInfo &s, const std::string &wanted) {
  std::string ref = wanted;
  size_t colon = wanted.find(':');
  if (colon != std::string::npos) {
    if (wanted.substr(0, colon) != std::to_string(s.device))
      return false;
    ref = wanted.substr(colon + 1);
  }
  return (!s.name.empty() && equalsNoCase(s.name, ref)) || (!s.number.empty() && s.number == ref);
}

// A NULL column reads as an empty string, so the std::string is never built from a null pointer.
std::string column(sqlite3_stmt *st, int i) {
  const unsigned char *t = sqlite3_column_text(st, i);
  return t ? reinterpret_cast<const char *>(t) : "";
}

} // namespace

// Appends to `all` without clearing it; a NULL channel leaves SeriesInfo::channel unset.
bool SqliteReader::allSeries(std::vector<SeriesInfo> &all, std::string &error) {
  sqlite3 *db = db_;
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT id, device, channel, number, name, unit FROM series ORDER BY id", -1, &st,
                         nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
    return false;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    SeriesInfo s;
    s.id = sqlite3_column_int64(st, 0);
    s.device = sqlite3_column_int(st, 1);
    if (sqlite3_column_type(st, 2) != SQLITE_NULL)
      s.channel = sqlite3_column_int(st, 2);
    s.number = column(st, 3);
    s.name = column(st, 4);
    s.unit = column(st, 5);
    all.push_back(std::move(s));
  }
  sqlite3_finalize(st);
  return true;
}

// Each reference must match at least one series, or the whole selection fails with its name. A
// series that several references match is kept once, so the output follows the references' order,
// and id order within each reference.
bool selectSeries(RecordReader &reader, const Filter &filter, std::vector<SeriesInfo> &out, std::string &error) {
  out.clear();
  std::vector<SeriesInfo> all;
  if (!reader.allSeries(all, error))
    return false;
  if (filter.channels.empty()) {
    out = std::move(all);
    return true;
  }
  for (const std::string &wanted : filter.channels) {
    bool any = false;
    for (const SeriesInfo &s : all) {
      if (!matches(s, wanted))
        continue;
      any = true;
      bool already = false;
      for (const SeriesInfo &o : out)
        already = already || o.id == s.id;
      if (!already)
        out.push_back(s);
    }
    if (!any) {
      error = "no channel " + wanted + " in the database";
      return false;
    }
  }
  return true;
}

bool selectSeries(sqlite3 *db, const Filter &filter, std::vector<SeriesInfo> &out, std::string &error) {
  SqliteReader reader(db);
  return selectSeries(reader, filter, out, error);
}

bool forEachRow(RecordReader &reader, const Filter &filter, const std::vector<SeriesInfo> &series,
                const std::function<void(const Row &)> &callback, std::string &error) {
  // An empty series list succeeds at once without calling back, and the reader is never asked.
  return series.empty() || reader.rows(filter, series, callback, error);
}

bool forEachRow(sqlite3 *db, const Filter &filter, const std::vector<SeriesInfo> &series,
                const std::function<void(const Row &)> &callback, std::string &error) {
  SqliteReader reader(db);
  return forEachRow(reader, filter, series, callback, error);
}

bool SqliteReader::rows(const Filter &filter, const std::vector<SeriesInfo> &series,
                        const std::function<void(const Row &)> &callback, std::string &error) {
  sqlite3 *db = db_;
  std::map<int64_t, size_t> index;
  std::string ids;
  // index maps each database id to its position in `series`; the ids are printed as integers into
  // the IN list.
  for (size_t i = 0; i < series.size(); ++i) {
    index[series[i].id] = i;
    ids += (i ? "," : "") + std::to_string(series[i].id);
  }
  if (series.empty())
    return true;
  // A file written before rows had their marks reads as rows without them.
  std::string marks = hasStaleColumns(db) ? "good_ms, stale" : "NULL, NULL";
  std::string sql = "SELECT t_ms, series, value, text, alarm, outcome, source, " + marks +
                    " FROM sample WHERE series IN (" + ids + ") AND t_ms >= ?1 AND t_ms <= ?2 ORDER BY t_ms, series, rowid";
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
    return false;
  }
  // Unset bounds become the full int64 range, and both bounds are inclusive.
  sqlite3_bind_int64(st, 1, filter.fromMs.value_or(INT64_MIN));
  sqlite3_bind_int64(st, 2, filter.toMs.value_or(INT64_MAX));
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    Row r;
    r.wallMs = sqlite3_column_int64(st, 0);
    r.series = index[sqlite3_column_int64(st, 1)];
    if (sqlite3_column_type(st, 2) != SQLITE_NULL)
      r.value = sqlite3_column_double(st, 2);
    r.text = column(st, 3);
    r.alarm = column(st, 4);
    r.outcome = sqlite3_column_int(st, 5);
    r.source = column(st, 6);
    if (sqlite3_column_type(st, 7) != SQLITE_NULL)
      r.goodMs = sqlite3_column_int64(st, 7);
    if (sqlite3_column_type(st, 8) != SQLITE_NULL)
      r.stale = sqlite3_column_int(st, 8) != 0;
    callback(r);
  }
  // An error from sqlite3_step ends the loop; rows already passed to the callback stay delivered,
  // and the call returns false.
  if (rc != SQLITE_DONE)
    error = sqlite3_errmsg(db);
  sqlite3_finalize(st);
  return rc == SQLITE_DONE;
}

} // namespace qvl::rec
