/*
 * Opens the recorder's database for writing, adds the alarm schema, and wraps SQLite for the alarm
 * code. Statement prepares once and binds positionally in call order. It steps rows and reads
 * columns, keeping one ok flag that any failure clears, so callers can check once at the end.
 * Transaction opens with BEGIN IMMEDIATE and rolls back in its destructor unless commit succeeded.
 * hasTable lets readers accept databases that lack a table, and limitOf fits size_t limits to
 * SQLite.
 */
#include "services/alarms/store.h"

#include "services/alarms/alarm_tables_sql.h"
#include "services/recorder/store.h"

namespace qvl::alarms {

sqlite3 *openAlarmDatabase(const std::string &path, std::string &error) {
  sqlite3 *db = rec::openForWriting(path, error);
  if (!db)
    return nullptr;
  char *message = nullptr;
  // The whole schema runs in one exec; on failure the handle is closed, so the caller gets either
  // a database with the alarm tables or nullptr.
  if (sqlite3_exec(db, kSchemaSql, nullptr, nullptr, &message) != SQLITE_OK) {
    error = message ? message : "the alarm tables cannot be made";
    sqlite3_free(message);
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

bool hasTable(sqlite3 *db, const char *table, std::string &error) {
  error.clear();
  // Views count as well as tables.
  Statement s(db, "SELECT count(*) FROM sqlite_master WHERE type IN ('table', 'view') AND name = ?");
  s.bind(std::string(table));
  // count(*) always yields one row, so a false step means the query failed.
  if (s.step())
    return s.integer(0) > 0;
  error = s.error();
  return false;
}

// Values above INT64_MAX, such as SIZE_MAX on a 64-bit build, become -1.
int64_t limitOf(size_t limit) { return limit > size_t(INT64_MAX) ? -1 : static_cast<int64_t>(limit); }

Statement::Statement(sqlite3 *db, std::string_view sql) : db_(db) {
  // A failed prepare leaves ok_ false, and every later bind, step and run then reports failure
  // without calling SQLite.
  ok_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) == SQLITE_OK;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement &Statement::bind(int64_t v) {
  // Each bind takes the next placeholder, starting at 1.
  ok_ = ok_ && sqlite3_bind_int64(stmt_, next_++, v) == SQLITE_OK;
  return *this;
}

Statement &Statement::bind(const std::string &v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary string may be passed.
  ok_ = ok_ && sqlite3_bind_text(stmt_, next_++, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) == SQLITE_OK;
  return *this;
}

Statement &Statement::bind(const std::optional<double> &v) {
  ok_ = ok_ && (v ? sqlite3_bind_double(stmt_, next_++, *v) : sqlite3_bind_null(stmt_, next_++)) == SQLITE_OK;
  return *this;
}

Statement &Statement::bind(const std::optional<int64_t> &v) {
  ok_ = ok_ && (v ? sqlite3_bind_int64(stmt_, next_++, *v) : sqlite3_bind_null(stmt_, next_++)) == SQLITE_OK;
  return *this;
}

bool Statement::step() {
  if (!ok_)
    return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW)
    return true;
  // SQLITE_DONE ends the rows with ok_ still true; any other code clears it.
  ok_ = rc == SQLITE_DONE;
  return false;
}

// Steps past any rows, so one call finishes an INSERT and a SELECT alike.
bool Statement::run() {
  while (step()) {
  }
  return ok_;
}

int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::optional<int64_t> Statement::maybeInteger(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL)
    return std::nullopt;
  return sqlite3_column_int64(stmt_, column);
}

std::optional<double> Statement::real(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL)
    return std::nullopt;
  return sqlite3_column_double(stmt_, column);
}

std::string Statement::text(int column) const {
  auto p = sqlite3_column_text(stmt_, column);
  // A NULL column gives an empty string; the byte count is used, so embedded zero bytes are kept.
  return p ? std::string(reinterpret_cast<const char *>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
           : std::string();
}

std::string Statement::error() const { return sqlite3_errmsg(db_); }

Transaction::Transaction(sqlite3 *db) : db_(db) {
  // IMMEDIATE takes the write lock at BEGIN rather than at the first write.
  begun_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
}

Transaction::~Transaction() {
  // Only a transaction that began and was not committed is rolled back; a failed COMMIT leaves
  // done_ false, so it is rolled back here.
  if (begun_ && !done_)
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool Transaction::commit() {
  if (!begun_ || done_)
    return false;
  done_ = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  return done_;
}

} // namespace qvl::alarms
