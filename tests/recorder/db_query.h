// One-value SQL queries for checking a recording database.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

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

} // namespace qvl::rec::test
