// The dashboard in a real browser (Debian's headless Chromium driven by playwright-core)
// against the example lab, with a recorder database whose names carry markup.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "tests/support/web_lab.h"

namespace qvl::test {
namespace {

// Two recorded series of the last minutes; 30101's name holds markup.
std::string makeDatabase(const ScratchDir &dir) {
  std::string path = dir.file("records.db");
  sqlite3 *h = nullptr;
  sqlite3_open(path.c_str(), &h);
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::string sql =
      "CREATE TABLE series(id INTEGER PRIMARY KEY, device INTEGER NOT NULL, channel INTEGER, number TEXT, name TEXT,"
      " unit TEXT);"
      "CREATE TABLE sample(t_ms INTEGER NOT NULL, mono_ms INTEGER NOT NULL, series INTEGER NOT NULL, value REAL,"
      " text TEXT, alarm TEXT, outcome INTEGER NOT NULL, source TEXT NOT NULL);"
      "INSERT INTO series VALUES(1, 3, 100, '30100', 'Temp1', 'degC');"
      "INSERT INTO series VALUES(2, 3, 101, '30101', '<script>alert(1)</script>', '<b>');"
      "BEGIN;";
  for (int i = 0; i < 600; ++i) {
    std::string t = std::to_string(now - (600 - i) * 1000);
    sql += "INSERT INTO sample VALUES(" + t + ", 0, 1, " + std::to_string(21 + (i % 60) / 30.0) +
           ", '', '', 0, 'device');INSERT INTO sample VALUES(" + t + ", 0, 2, " + std::to_string(18 + (i % 20) / 10.0) +
           ", '', '', 0, 'device');";
  }
  sql += "COMMIT;";
  sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(h);
  return path;
}

TEST(Browser, DashboardShowsTheLabLiveAndSafely) {
  ScratchDir data;
  WebLab lab({"--interval", "250", "--db", makeDatabase(data)});
  ASSERT_TRUE(lab.ready()) << lab.error();
  std::string shots = buildPath("screenshots");
  std::filesystem::create_directories(shots);
  std::string out, err;
  int rc = run({"/usr/bin/env", "node", sourcePath("tests/web/dashboard.mjs"), lab.url(), lab.token(), shots},
               "", out, err, {std::string("QVL_WEB_NPM=") + QVL_WEB_NPM_DIR});
  EXPECT_EQ(rc, 0) << out << err << "\nqvlweb:\n" << lab.webLog();
  std::cout << out;
}

} // namespace
} // namespace qvl::test
