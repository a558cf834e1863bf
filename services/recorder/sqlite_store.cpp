/*
 * Opens SQLite recording files and writes samples into them. openForWriting accepts only an empty
 * file or one marked with this application id and schema version, and installs the schema in one
 * immediate transaction. SqliteStore takes over that handle, reports each series' last good time,
 * inserts batches through one prepared statement with a cache from series index to row id, and
 * trims rows by age and size. openForReading checks the same marks but never writes.
 */
#include "services/recorder/sqlite_store.h"

#include "services/recorder/selection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <ctime>
#include <tuple>

namespace qvl::rec {

namespace {

constexpr int32_t kApplicationId = 0x51564c52; // "QVLR"
constexpr int kBusyTimeoutMs = 5000;

// Returns the first column of the first row, or -1 when the statement fails or yields no row, so
// callers read a negative result as failure.
int64_t pragmaInt(sqlite3 *db, const char *sql) {
  sqlite3_stmt *st = nullptr;
  int64_t v = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return v;
}

bool exec(sqlite3 *db, const char *sql, std::string &error) {
  char *message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK)
    return true;
  error = message ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return false;
}

// Empty text is stored as NULL, which is why the series lookup compares with IS. SQLITE_STATIC
// means the caller's string must outlive the step.
void bindText(sqlite3_stmt *st, int index, const std::string &text) {
  if (text.empty())
    sqlite3_bind_null(st, index);
  else
    sqlite3_bind_text(st, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

} // namespace

const char *const kWriterPragmas = "PRAGMA busy_timeout=5000; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";

// auto_vacuum comes first because SQLite applies it only to a database that has no tables yet. The
// view is dropped and rebuilt each time so that it lists the columns the table has now.
const char *const kSchemaSql =
    "PRAGMA auto_vacuum=INCREMENTAL;"
    "CREATE TABLE IF NOT EXISTS series("
    " id INTEGER PRIMARY KEY, device INTEGER NOT NULL, channel INTEGER,"
    " number TEXT, name TEXT, unit TEXT);"
    "CREATE TABLE IF NOT EXISTS sample("
    " t_ms INTEGER NOT NULL, mono_ms INTEGER NOT NULL, series INTEGER NOT NULL REFERENCES series(id),"
    " value REAL, text TEXT, alarm TEXT, outcome INTEGER NOT NULL, source TEXT NOT NULL,"
    " good_ms INTEGER, stale INTEGER);"
    "CREATE INDEX IF NOT EXISTS sample_series_time ON sample(series, t_ms);"
    "CREATE INDEX IF NOT EXISTS sample_time ON sample(t_ms);"
    "DROP VIEW IF EXISTS samples;"
    "CREATE VIEW samples AS SELECT"
    " s.t_ms, s.mono_ms, c.device, c.channel, c.number, c.name, c.unit,"
    " s.value, s.text, s.alarm, s.outcome, s.source, s.series, s.good_ms, s.stale"
    " FROM sample s JOIN series c ON c.id = s.series;";

// A file of the first form of the table: rows without their last good time and stale mark.
const char *const kAddStaleColumnsSql = "ALTER TABLE sample ADD COLUMN good_ms INTEGER;"
                                        "ALTER TABLE sample ADD COLUMN stale INTEGER;";

const char *const kInsertSql = "INSERT INTO sample(t_ms, mono_ms, series, value, text, alarm, outcome, source, good_ms, "
                               "stale) VALUES(?,?,?,?,?,?,?,?,?,?)";

namespace {

// Recordings are the user's alone: a new database file is made 0600 whatever the umask,
// and SQLite gives its WAL and shared-memory files the mode of the database file. An
// existing file keeps the mode its owner gave it.
bool createPrivate(const std::string &path, std::string &error) {
  // O_EXCL makes only a new file, and EEXIST leaves an existing one as it is. A new file whose
  // fchmod fails is removed.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST)
      return true;
    error = std::strerror(errno);
    return false;
  }
  bool ok = ::fchmod(fd, 0600) == 0;
  if (!ok)
    error = std::strerror(errno);
  ::close(fd);
  if (!ok)
    ::unlink(path.c_str());
  return ok;
}

} // namespace

sqlite3 *openForWriting(const std::string &path, std::string &error) {
  sqlite3 *db = nullptr;
  if (!createPrivate(path, error))
    return nullptr;
  // With SQLITE_OPEN_NOMUTEX, the connection must not be used by two threads at the same time.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    error = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  // Before anything else: a reader that looks at a file the recorder is still making
  // holds a lock for a moment, and switching it to WAL waits for that lock.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // A file just made by createPrivate is empty: application_id, user_version and the table count
  // are all 0, so it gets the schema. A negative result means SQLite could not read the file.
  int64_t app = pragmaInt(db, "PRAGMA application_id");
  int64_t version = pragmaInt(db, "PRAGMA user_version");
  int64_t tables = pragmaInt(db, "SELECT count(*) FROM sqlite_master");
  if (app < 0 || tables < 0) {
    error = std::string("not a database: ") + sqlite3_errmsg(db);
  } else if (tables > 0 && app != kApplicationId) {
    error = "not a recording database (it holds other tables)";
  } else if (tables > 0 && version != kSchemaVersion) {
    error = "recording database of schema version " + std::to_string(version) + "; this qvlrec writes version " +
            std::to_string(kSchemaVersion);
  } else if (exec(db, kWriterPragmas, error) && exec(db, "BEGIN IMMEDIATE", error)) {
    // CREATE TABLE IF NOT EXISTS leaves an existing table alone, so an old file gets its two
    // columns by ALTER ahead of the schema, before the view that names them is rebuilt.
    bool old = tables > 0 && !hasStaleColumns(db);
    std::string setup = std::string(old ? kAddStaleColumnsSql : "") + kSchemaSql + "PRAGMA application_id=" + std::to_string(kApplicationId) +
                        "; PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
    if (exec(db, setup.c_str(), error) && exec(db, "COMMIT", error))
      return db;
    std::string ignored;
    // The rollback's own message goes to a separate string, so error keeps the first cause.
    exec(db, "ROLLBACK", ignored);
  }
  sqlite3_close(db);
  return nullptr;
}

bool hasStaleColumns(sqlite3 *db) {
  return pragmaInt(db, "SELECT count(*) FROM pragma_table_info('sample') WHERE name IN ('good_ms', 'stale')") == 2;
}

sqlite3 *openForReading(const std::string &path, std::string &error) {
  sqlite3 *db = nullptr;
  // There is no CREATE flag: a missing file fails instead of being made, and an empty one fails
  // the application id check.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    error = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 5000);
  int64_t app = pragmaInt(db, "PRAGMA application_id");
  int64_t version = pragmaInt(db, "PRAGMA user_version");
  if (app != kApplicationId) {
    error = app < 0 ? std::string("cannot read: ") + sqlite3_errmsg(db) : "not a recording database";
  } else if (version != kSchemaVersion) {
    error = "recording database of schema version " + std::to_string(version) + "; this qvlrec reads version " +
            std::to_string(kSchemaVersion);
  } else {
    return db;
  }
  sqlite3_close(db);
  return nullptr;
}

// If preparing fails, insert_ stays null and write refuses every batch.
SqliteStore::SqliteStore(sqlite3 *db) : db_(db) { sqlite3_prepare_v2(db_, kInsertSql, -1, &insert_, nullptr); }

SqliteStore::~SqliteStore() {
  // The statement is finalized before the connection, because sqlite3_close refuses with
  // SQLITE_BUSY while any statement remains.
  sqlite3_finalize(insert_);
  sqlite3_close(db_);
}

// The last good read of each series, so that a recording carries on where the file
// left off (the newest good row of a series is found from the end of its index).
std::map<Series, int64_t> SqliteStore::lastGood() {
  // The subquery gives NULL for a series with no good device reading, and such series are skipped.
  // Series rows that are equal as map keys merge and keep the later time, because out[s] starts at
  // 0.
  std::map<Series, int64_t> out;
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "SELECT c.device, c.channel, c.number, c.name, c.unit, (SELECT t_ms FROM sample s WHERE "
                         "s.series = c.id AND s.outcome = 0 AND s.source = 'device' AND (s.value IS NOT NULL OR "
                         "s.text IS NOT NULL) ORDER BY s.t_ms DESC LIMIT 1) FROM series c",
                         -1, &st, nullptr) != SQLITE_OK)
    return out;
  auto column = [&](int i) {
    const unsigned char *t = sqlite3_column_text(st, i);
    return t ? std::string(reinterpret_cast<const char *>(t)) : std::string();
  };
  while (sqlite3_step(st) == SQLITE_ROW) {
    if (sqlite3_column_type(st, 5) == SQLITE_NULL)
      continue;
    Series s;
    s.device = static_cast<int16_t>(sqlite3_column_int(st, 0));
    if (sqlite3_column_type(st, 1) != SQLITE_NULL)
      s.channel = sqlite3_column_int(st, 1);
    s.number = column(2);
    s.name = column(3);
    s.unit = column(4);
    int64_t &good = out[s];
    good = std::max<int64_t>(good, sqlite3_column_int64(st, 5));
  }
  sqlite3_finalize(st);
  return out;
}

int64_t SqliteStore::seriesId(size_t index, const std::vector<Series> &series) {
  // Checks the cache first, then looks the series up, then inserts it if absent. Example: the
  // first sample of index 3 finds no row, inserts one, grows seriesIds_ to four entries and stores
  // the new rowid at 3. Returns -1 when index is outside series or both steps fail.
  if (index < seriesIds_.size() && seriesIds_[index] > 0)
    return seriesIds_[index];
  if (index >= series.size())
    return -1;
  const Series &s = series[index];
  sqlite3_stmt *st = nullptr;
  int64_t id = -1;
  sqlite3_prepare_v2(db_,
                     "SELECT id FROM series WHERE device=?1 AND channel IS ?2 AND number IS ?3 AND name IS ?4 "
                     "AND unit IS ?5",
                     -1, &st, nullptr);
  auto bindAll = [&](sqlite3_stmt *q) {
    sqlite3_bind_int(q, 1, s.device);
    if (s.channel)
      sqlite3_bind_int(q, 2, *s.channel);
    else
      sqlite3_bind_null(q, 2);
    bindText(q, 3, s.number);
    bindText(q, 4, s.name);
    bindText(q, 5, s.unit);
  };
  bindAll(st);
  if (sqlite3_step(st) == SQLITE_ROW)
    id = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  if (id < 0) {
    sqlite3_prepare_v2(db_, "INSERT INTO series(device, channel, number, name, unit) VALUES(?1,?2,?3,?4,?5)", -1, &st,
                       nullptr);
    bindAll(st);
    if (sqlite3_step(st) == SQLITE_DONE)
      id = sqlite3_last_insert_rowid(db_);
    sqlite3_finalize(st);
  }
  if (id > 0) {
    if (seriesIds_.size() <= index)
      seriesIds_.resize(index + 1, 0);
    seriesIds_[index] = id;
  }
  return id;
}

// One transaction for the whole batch: either every sample of it is in the file or none.
bool SqliteStore::write(const std::vector<Sample> &batch, const std::vector<Series> &series, std::string &error) {
  // Each sample rebinds all ten parameters, in the order of kInsertSql.
  bool ok = insert_ != nullptr && exec(db_, "BEGIN", error);
  for (size_t i = 0; ok && i < batch.size(); ++i) {
    const Sample &s = batch[i];
    int64_t id = seriesId(s.series, series);
    if (id < 0) {
      ok = false;
      error = sqlite3_errmsg(db_);
      break;
    }
    sqlite3_bind_int64(insert_, 1, s.wallMs);
    sqlite3_bind_int64(insert_, 2, s.monoMs);
    sqlite3_bind_int64(insert_, 3, id);
    if (s.value)
      sqlite3_bind_double(insert_, 4, *s.value);
    else
      sqlite3_bind_null(insert_, 4);
    bindText(insert_, 5, s.text);
    bindText(insert_, 6, s.alarm);
    sqlite3_bind_int(insert_, 7, s.outcome);
    sqlite3_bind_text(insert_, 8, sourceName(s.source), -1, SQLITE_STATIC);
    // Rows about the recording itself (samples not kept) carry no stale mark.
    if (s.staleBoundMs > 0 && s.goodMs > 0)
      sqlite3_bind_int64(insert_, 9, s.goodMs);
    else
      sqlite3_bind_null(insert_, 9);
    if (s.staleBoundMs > 0)
      sqlite3_bind_int(insert_, 10, s.stale ? 1 : 0);
    else
      sqlite3_bind_null(insert_, 10);
    int rc = sqlite3_step(insert_);
    // The reset comes before the check, so the statement is usable in the next batch even after a
    // failed step.
    sqlite3_reset(insert_);
    if (rc != SQLITE_DONE) {
      ok = false;
      error = sqlite3_errmsg(db_);
    }
  }
  if (ok && !exec(db_, "COMMIT", error))
    ok = false;
  if (!ok) {
    std::string ignored;
    if (!sqlite3_get_autocommit(db_))
      exec(db_, "ROLLBACK", ignored);
    // Ids of series made inside the failed transaction are gone with it.
    seriesIds_.clear();
    // The low byte of an extended code is its primary code, so every full-disk variant maps to one
    // message.
    if ((sqlite3_extended_errcode(db_) & 0xff) == SQLITE_FULL)
      error = "the disk is full";
    return false;
  }
  return true;
}

void SqliteStore::retain(const Retention &r, bool byAge) {
  std::string ignored;
  // Rows older than maxAgeMs before the current wall clock are deleted; with MaxAge=30d that is
  // 2592000000 ms back.
  if (byAge && r.maxAgeMs > 0) {
    std::string sql = "DELETE FROM sample WHERE t_ms < " + std::to_string(clockMs(CLOCK_REALTIME) - static_cast<int64_t>(r.maxAgeMs));
    exec(db_, sql.c_str(), ignored);
  }
  if (r.maxBytes > 0) {
    for (int round = 0; round < 10; ++round) {
      // Counts pages in use and leaves out free ones. Deleted rows turn into free pages, so each
      // round sees its effect without vacuuming.
      int64_t pages = pragmaInt(db_, "PRAGMA page_count") - pragmaInt(db_, "PRAGMA freelist_count");
      int64_t used = pages * pragmaInt(db_, "PRAGMA page_size");
      if (used <= static_cast<int64_t>(r.maxBytes))
        break;
      // The oldest rows go, as many as the excess (and a twentieth more) takes.
      double part = 1.0 - static_cast<double>(r.maxBytes) / static_cast<double>(used) + 0.05;
      int64_t rows = pragmaInt(db_, "SELECT count(*) FROM sample");
      int64_t drop = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(rows) * part));
      std::string sql = "DELETE FROM sample WHERE rowid IN (SELECT rowid FROM sample ORDER BY rowid LIMIT " +
                        std::to_string(drop) + ")";
      if (!exec(db_, sql.c_str(), ignored) || rows == 0)
        break;
    }
  }
  // With auto_vacuum=INCREMENTAL, this returns the free pages to the file system and shrinks the
  // file.
  exec(db_, "PRAGMA incremental_vacuum", ignored);
}

} // namespace qvl::rec
