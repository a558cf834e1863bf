// qvlrec audit and qvlrec journal, the real program, on a database written through the
// services' own audit log and alarm book.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sstream>

#include "services/alarms/alarm_book.h"
#include "services/alarms/audit_log.h"
#include "services/recorder/store.h"
#include "tests/support/process.h"

namespace qvl::test {
namespace {

using namespace qvl::alarms;

constexpr int64_t kT0 = 1797000000000; // 2026-12-11T14:40:00Z

// Runs the built qvlrec with the given arguments and empty input, captures its output and error
// text, and returns its exit status as reported by run.
int qvlrec(const std::vector<std::string> &args, std::string &out, std::string &err) {
  std::vector<std::string> argv{buildPath("bin/qvlrec")};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, "", out, err);
}

// getline drops the final newline, so a printed table of a header and n rows gives n + 1 strings.
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// Every row starts each column where the header starts it.
void expectAligned(const std::vector<std::string> &rows, const std::vector<std::string> &columns) {
  // Column 0 is skipped because it begins every line. Each other header name is found after two
  // spaces, and every row must have a space just before that position and a non-space at it. So
  // every cell is left-aligned under its header and none is blank.
  ASSERT_FALSE(rows.empty());
  for (size_t c = 1; c < columns.size(); ++c) {
    size_t at = rows[0].find("  " + columns[c]);
    ASSERT_NE(at, std::string::npos) << columns[c] << " in " << rows[0];
    at += 2;
    for (size_t r = 1; r < rows.size(); ++r) {
      ASSERT_GT(rows[r].size(), at) << rows[r];
      EXPECT_EQ(rows[r][at - 1], ' ') << columns[c] << ": " << rows[r];
      EXPECT_NE(rows[r][at], ' ') << columns[c] << ": " << rows[r];
    }
  }
}

// Counts alarm_journal rows through a read-only connection, or returns -1 when the query yields no
// row.
int64_t journalRows(const std::string &path) {
  sqlite3 *db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt *s = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM alarm_journal", -1, &s, nullptr);
  int64_t n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
  sqlite3_finalize(s);
  sqlite3_close(db);
  return n;
}

// Each test gets a fresh scratch directory. now is the clock the services read through their
// lambdas, so a test moves time by changing it.
struct Trail : ::testing::Test {
  ScratchDir dir;
  std::string db = dir.file("records.db");
  int64_t now = kT0;
};

TEST_F(Trail, AuditPrintsEntriesNewestFirstInColumns) {
  std::string error, out, err;
  {
    auto log = AuditLog::open(db, [this] { return now; }, error);
    ASSERT_TRUE(log) << error;
    AuditEntry e;
    e.user = "ann";
    e.role = "operator";
    e.via = "web";
    e.device = 3;
    e.action = "write";
    e.line = "WRITE Valve 12";
    e.outcome = 0;
    e.text = "success";
    std::string ignored;
    // Entries carry explicit times: kT0, one second later and two seconds later.
    e.timeMs = kT0;
    log->record(e);
    e.timeMs = kT0 + 1000;
    e.user = "bob";
    e.via = "mqtt";
    e.device = 4;
    e.action = "command";
    // The newline must be printed as a backslash and n, which keeps the entry on one row.
    e.line = "RESET\naudit forged";
    // A missing outcome prints as "-".
    e.outcome.reset();
    e.text = "no reply";
    log->record(e);
    // e is reused, so the third entry keeps bob's device 4 and mqtt route while the user goes back
    // to ann.
    e.timeMs = kT0 + 2000;
    e.user = "ann";
    e.action = "shelve";
    e.line = "Hot for 10 minutes";
    e.outcome = 0;
    e.text = "done";
    log->record(e);
  }
  ASSERT_EQ(qvlrec({"audit", "--db", db}, out, err), 0) << err;
  auto rows = lines(out);
  // The output is a header plus the three entries.
  ASSERT_EQ(rows.size(), 4u) << out;
  expectAligned(rows, {"TIME", "USER", "ROLE", "VIA", "DEVICE", "ACTION", "OUTCOME", "LINE", "TEXT"});
  // Newest first: row 1 is the entry at kT0 + 2000.
  EXPECT_EQ(rows[1].rfind("2026-12-11T14:40:02.000Z", 0), 0u) << rows[1];
  EXPECT_NE(rows[1].find("Hot for 10 minutes"), std::string::npos);
  EXPECT_NE(rows[2].find("RESET\\naudit forged"), std::string::npos) << rows[2];
  EXPECT_NE(rows[2].find(" - "), std::string::npos) << "no outcome: " << rows[2];
  EXPECT_EQ(rows[3].rfind("2026-12-11T14:40:00.000Z", 0), 0u) << rows[3];

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> times; // the rows expected, by their time
  };
  // --user ann matches the first and third entries, and --device 4 the last two. --to
  // 16:40:01+02:00 is 14:40:01 UTC, so the inclusive window keeps only the middle entry. --limit
  // keeps the newest, and an unknown user leaves only the header.
  const Case cases[] = {
      {{"--user", "ann"}, {"14:40:02", "14:40:00"}},
      {{"--device", "4"}, {"14:40:02", "14:40:01"}},
      {{"--from", "2026-12-11T14:40:01Z", "--to", "2026-12-11T16:40:01+02:00"}, {"14:40:01"}},
      {{"--limit", "1"}, {"14:40:02"}},
      {{"--user", "nobody"}, {}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args{"audit", "--db", db};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[0]);
    ASSERT_EQ(qvlrec(args, out, err), 0) << err;
    auto got = lines(out);
    // The header is printed even when no row matches.
    ASSERT_EQ(got.size(), c.times.size() + 1) << out;
    for (size_t i = 0; i < c.times.size(); ++i)
      EXPECT_NE(got[i + 1].find("T" + c.times[i]), std::string::npos) << got[i + 1];
  }
}

TEST_F(Trail, JournalPrintsTheAlarmsChangesAndWritesNothing) {
  std::string error, out, err;
  {
    auto book = AlarmBook::open(db, {}, [this] { return now; }, error);
    ASSERT_TRUE(book) << error;
    // Both devices trip monitor 30500. Device 3's trip carries the name Hot, limit 50.0 and value
    // 61.5, while device 4's has empty fields.
    book->observe(3, {Tripped{"30500", "Hot", "30200", "high", 50.0, 61.5}});
    book->observe(4, {Tripped{"30500", "", "", "", std::nullopt, std::nullopt}});
    now += 1000;
    // "hot" acknowledges the alarm named Hot, so names are matched without regard to case.
    ASSERT_EQ(book->acknowledge(3, "hot", "ann", "seen it"), Outcome::kDone);
    now += 1000;
    ASSERT_EQ(book->shelve(4, "30500", 60000, "bob", "valve work"), Outcome::kDone);
  }
  int64_t before = journalRows(db);
  // Four journal rows: two trips, the acknowledgement and the shelving.
  ASSERT_EQ(before, 4);
  // Long after the shelving's time: qvlrec only reads, so it sends nothing back.
  ASSERT_EQ(qvlrec({"journal", "--db", db}, out, err), 0) << err;
  EXPECT_EQ(journalRows(db), before);
  auto rows = lines(out);
  ASSERT_EQ(rows.size(), 5u) << out;
  expectAligned(rows, {"TIME", "DEVICE", "MONITOR", "NAME", "EVENT", "FROM", "TO", "CONDITION", "VALUE", "LIMIT",
                       "USER", "COMMENT"});
  // Rows come newest first, so the shelving at kT0 + 2000 heads the list and the acknowledgement
  // follows.
  EXPECT_NE(rows[1].find("shelve"), std::string::npos) << rows[1];
  EXPECT_NE(rows[1].find("valve work"), std::string::npos) << rows[1];
  EXPECT_NE(rows[2].find("acknowledge"), std::string::npos) << rows[2];
  // The acknowledgement row shows the value 61.5 from device 3's trip.
  EXPECT_NE(rows[2].find("61.5"), std::string::npos) << rows[2];
  EXPECT_NE(rows[2].find("seen it"), std::string::npos) << rows[2];

  // --alarm HOT keeps device 3's trip and acknowledgement: a header and two rows.
  ASSERT_EQ(qvlrec({"journal", "--db", db, "--alarm", "HOT"}, out, err), 0) << err;
  EXPECT_EQ(lines(out).size(), 3u) << out;
  // Device 4 has a trip and a shelving; --limit 1 keeps the newer one, the shelving by bob.
  ASSERT_EQ(qvlrec({"journal", "--db", db, "--device", "4", "--limit", "1"}, out, err), 0) << err;
  ASSERT_EQ(lines(out).size(), 2u) << out;
  EXPECT_NE(lines(out)[1].find("bob"), std::string::npos) << out;
  // --to is inclusive, so both trips at kT0 are kept.
  ASSERT_EQ(qvlrec({"journal", "--db", db, "--to", "2026-12-11T14:40:00Z"}, out, err), 0) << err;
  EXPECT_EQ(lines(out).size(), 3u) << out;
}

// A database created by the recorder store alone prints only a header for both commands, with
// status 0.
TEST_F(Trail, ARecordingWithoutAlarmsHasAnEmptyTrail) {
  std::string error, out, err;
  sqlite3 *handle = rec::openForWriting(db, error);
  ASSERT_NE(handle, nullptr) << error;
  sqlite3_close(handle);
  for (const char *command : {"audit", "journal"}) {
    ASSERT_EQ(qvlrec({command, "--db", db}, out, err), 0) << err;
    EXPECT_EQ(lines(out).size(), 1u) << out;
  }
}

TEST_F(Trail, BadArgumentsAndDatabasesAreReported) {
  std::string error, out, err;
  // The log is opened with a null clock only to create the database, and is then discarded.
  ASSERT_TRUE(AuditLog::open(db, nullptr, error)) << error;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *says;
  };
  // Status 2 marks a bad argument, whose message quotes the option and value. Status 1 marks a
  // database that cannot be opened, and the message names it. journal refuses --user, audit
  // refuses --alarm, and --device 40000 is out of range.
  const Case cases[] = {
      {{"audit", "--db", db, "--from", "yesterday"}, 2, "--from yesterday"},
      {{"audit", "--db", db, "--limit", "0"}, 2, "--limit 0"},
      {{"audit", "--db", db, "--limit", "-3"}, 2, "--limit -3"},
      {{"journal", "--db", db, "--device", "3x"}, 2, "--device 3x"},
      {{"journal", "--db", db, "--device", "40000"}, 2, "--device 40000"},
      {{"journal", "--db", db, "--user", "ann"}, 2, "--user"},
      {{"audit", "--db", db, "--alarm", "Hot"}, 2, "--alarm"},
      {{"audit", "--db", db, "--limit"}, 2, "--limit needs a value"},
      {{"audit", "--db", dir.file("absent.db")}, 1, "absent.db"},
      {{"journal", "--db", dir.path()}, 1, dir.path().c_str()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(qvlrec(c.args, out, err), c.status) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    // Nothing goes to standard output on failure.
    EXPECT_TRUE(out.empty()) << out;
  }
}

} // namespace
} // namespace qvl::test
