// One-value SQL queries for checking a recording database.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace qvl::rec::test {

inline int64_t count(sqlite3 *db, const std::string &sql) {
  sqlite3_stmt *st = nullptr;
  int64_t n = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return n;
}

inline std::string text(sqlite3 *db, const std::string &sql) {
  sqlite3_stmt *st = nullptr;
  std::string out = "<none>";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char *t = sqlite3_column_text(st, 0);
    out = t ? reinterpret_cast<const char *>(t) : "<null>";
  }
  sqlite3_finalize(st);
  return out;
}

// A read-only connection that waits for the recorder's writes instead of failing.
inline sqlite3 *openDb(const std::string &path) {
  sqlite3 *db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_busy_timeout(db, 5000);
  return db;
}

// Waits until a query on the database gives a count of at least `want` (a guard keeps
// a broken recorder from hanging the test).
inline bool waitForCount(const std::string &path, const std::string &sql, int64_t want) {
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < giveUp) {
    sqlite3 *db = openDb(path);
    int64_t n = db ? count(db, sql) : -1;
    sqlite3_close(db);
    if (n >= want)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

} // namespace qvl::rec::test
