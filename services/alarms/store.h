// What the alarm book and the audit trail share: the recorder's database opened with
// their tables, and one statement at a time over it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

namespace qvl::alarms {

// The recorder's database at path (made when absent, with the recordings' schema) and
// the tables of alarms, their journal and the audit trail; nullptr with a message in
// error when it cannot be opened.
sqlite3 *openAlarmDatabase(const std::string &path, std::string &error);

// Whether the database has the table: false with error empty when it has not, false
// with a message in error when the database cannot be read.
bool hasTable(sqlite3 *db, const char *table, std::string &error);

// A row limit as SQLite takes it: beyond its range, no limit (-1).
int64_t limitOf(size_t limit);

// One prepared statement; binds count from 1. A failure leaves ok() false with the
// database's message in error().
class Statement {
public:
  Statement(sqlite3 *db, std::string_view sql);
  ~Statement();
  Statement(const Statement &) = delete;
  Statement &operator=(const Statement &) = delete;

  Statement &bind(int64_t v);
  Statement &bind(const std::string &v);
  Statement &bind(const std::optional<double> &v);
  Statement &bind(const std::optional<int64_t> &v);
  // The next row: true while there is one; false at the end or on failure.
  bool step();
  // Runs it to the end: false on failure.
  bool run();

  int64_t integer(int column) const;
  std::optional<int64_t> maybeInteger(int column) const;
  std::optional<double> real(int column) const;
  std::string text(int column) const;

  bool ok() const { return ok_; }
  std::string error() const;

private:
  sqlite3 *db_;
  sqlite3_stmt *stmt_ = nullptr;
  int next_ = 1;
  bool ok_ = true;
};

// BEGIN IMMEDIATE ... COMMIT: commit() makes the change; otherwise it is rolled back.
class Transaction {
public:
  explicit Transaction(sqlite3 *db);
  ~Transaction();
  Transaction(const Transaction &) = delete;
  Transaction &operator=(const Transaction &) = delete;
  bool begun() const { return begun_; }
  bool commit();

private:
  sqlite3 *db_;
  bool begun_ = false;
  bool done_ = false;
};

} // namespace qvl::alarms
