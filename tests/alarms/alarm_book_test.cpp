// The alarm book on a real recorder's database in a scratch directory, with a clock of
// the test's own: the shared step cases, two books on one file as two services would
// hold, restarts, shelving limits and expiry through every call, failed writes and paths
// that cannot be made.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "services/alarms/alarm_book.h"
#include "tests/support/process.h"

namespace qvl::alarms {
namespace {

constexpr int64_t kT0 = 1797000000000; // 2026-12-11T14:40:00Z

const Tripped kHot{"30500", "Hot", "30200", "high", 50.0, 60.0};

// The same words the case file uses for an action's "outcome".
std::string outcomeName(Outcome o) {
  switch (o) {
  case Outcome::kDone: return "done";
  case Outcome::kUnknownAlarm: return "unknown alarm";
  case Outcome::kNotApplicable: return "not applicable";
  case Outcome::kBadDuration: return "bad duration";
  case Outcome::kStoreFailed: return "store failed";
  }
  return "?";
}

// A query on the database through a connection of the test's own.
int64_t queryInt(const std::string &path, const std::string &sql) {
  sqlite3 *db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt *s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  int64_t v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
  sqlite3_finalize(s);
  sqlite3_close(db);
  return v;
}

// A second writing connection, used to change the schema behind the book's back.
void execSql(const std::string &path, const std::string &sql) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char *message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

int64_t journalRows(const std::string &path) { return queryInt(path, "SELECT count(*) FROM alarm_journal"); }

// The clock is atomic because the books, and the threads some tests start, read it through the
// lambda given to open.
struct Book : ::testing::Test {
  test::ScratchDir dir;
  std::string path = dir.file("records.db");
  std::atomic<int64_t> now{kT0};

  // Every book reads the fixture's now, so moving now moves the book's clock.
  std::unique_ptr<AlarmBook> open(Options options = {}) {
    std::string error;
    auto book = AlarmBook::open(path, options, [this] { return now.load(); }, error);
    EXPECT_TRUE(book) << error;
    return book;
  }

  // Includes normal alarms, so a cleared and acknowledged alarm is still found.
  static std::optional<Alarm> find(AlarmBook &book, int device, const std::string &monitor) {
    for (auto &a : book.alarms(device, true))
      if (a.monitor == monitor)
        return a;
    return std::nullopt;
  }
};

// Each case runs on a fresh database. Each step sets the clock, applies one event to device 3 and
// checks the outcome, the single alarm's state and activity, and how many journal rows the step
// added. Acknowledge names the alarm "hot", shelve "30500" and unshelve "Hot", so both ways of
// naming an alarm are replayed.
TEST_F(Book, SharedCasesReplay) {
  std::ifstream in(QVL_SOURCE_ROOT "/tests/alarms/alarm_cases.json");
  ASSERT_TRUE(in);
  auto cases = nlohmann::json::parse(in).at("cases");
  ASSERT_FALSE(cases.empty());
  for (auto &c : cases) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    test::ScratchDir caseDir;
    std::string db = caseDir.file("records.db");
    std::string error;
    auto book = AlarmBook::open(db, {}, [this] { return now.load(); }, error);
    ASSERT_TRUE(book) << error;
    size_t number = 0;
    for (auto &step : c.at("steps")) {
      SCOPED_TRACE("step " + std::to_string(number++) + ": " + step.dump());
      // A step's "t" is an offset in milliseconds from kT0.
      now = kT0 + step.at("t").get<int64_t>();
      // Counted before the event, so the check below measures only this step's rows.
      int64_t before = journalRows(db);
      std::string event = step.at("event");
      std::optional<Outcome> outcome;
      if (event == "trip")
        book->observe(3, {kHot});
      else if (event == "clear")
        book->observe(3, {});
      else if (event == "acknowledge")
        outcome = book->acknowledge(3, "hot", "ann", "seen");
      else if (event == "shelve")
        outcome = book->shelve(3, "30500", std::llround(step.at("minutes").get<double>() * 60000), "ann", "maintenance");
      else if (event == "unshelve")
        outcome = book->unshelve(3, "Hot", "ann", "");
      else
        ASSERT_EQ(event, "tick");
      if (outcome) {
        EXPECT_EQ(outcomeName(*outcome), step.value("outcome", "done")) << book->error();
      }
      auto alarms = book->alarms(3, true);
      // A step without "state" expects the book to hold no alarm on the device at all.
      if (step.contains("state")) {
        ASSERT_EQ(alarms.size(), 1u);
        EXPECT_EQ(stateName(alarms[0].state), step.at("state").get<std::string>());
        EXPECT_EQ(alarms[0].active, step.at("active").get<bool>());
      } else {
        EXPECT_TRUE(alarms.empty());
      }
      EXPECT_EQ(journalRows(db) - before, step.at("journal").get<int64_t>());
    }
  }
}

// Two trips at kT0, then a shelve of Hot at kT0 + 1500, found by name regardless of case: three
// journal rows in all.
TEST_F(Book, JournalKeepsWhatHappenedWhoActedAndWhy) {
  auto book = open();
  Tripped cold{"30501", "", "", "low", std::nullopt, std::nullopt};
  auto changed = book->observe(3, {kHot, cold});
  ASSERT_EQ(changed.size(), 2u);
  now += 1500;
  Alarm after;
  ASSERT_EQ(book->shelve(3, "HOT", 30 * 60000, "ann", "valve\nbeing changed", &after), Outcome::kDone);
  EXPECT_EQ(after.state, State::kShelved);
  EXPECT_EQ(after.sinceMs, kT0 + 1500);
  EXPECT_EQ(after.shelvedUntilMs, kT0 + 1500 + 30 * 60000);
  EXPECT_EQ(after.user, "ann");
  EXPECT_EQ(after.comment, "valve\nbeing changed");

  auto rows = book->journal({});
  ASSERT_EQ(rows.size(), 3u);
  const JournalRow &shelved = rows[0]; // newest first
  EXPECT_EQ(shelved.timeMs, kT0 + 1500);
  EXPECT_EQ(shelved.device, 3);
  EXPECT_EQ(shelved.monitor, "30500");
  EXPECT_EQ(shelved.name, "Hot");
  EXPECT_EQ(shelved.event, Event::kShelve);
  EXPECT_EQ(shelved.from, State::kUnacknowledged);
  EXPECT_EQ(shelved.to, State::kShelved);
  EXPECT_TRUE(shelved.active);
  EXPECT_EQ(shelved.value, 60.0);
  EXPECT_EQ(shelved.limit, 50.0);
  EXPECT_EQ(shelved.user, "ann");
  EXPECT_EQ(shelved.comment, "valve\nbeing changed");
  // A monitor seen without value or limit: NULL in the database, none when read.
  EXPECT_EQ(queryInt(path, "SELECT count(*) FROM alarm_journal WHERE monitor = '30501' AND value IS NULL"
                           " AND lim IS NULL"), 1);
  // Two rows hold a real value: Hot's trip and its shelve. Cold's trip has none.
  EXPECT_EQ(queryInt(path, "SELECT count(*) FROM alarm_journal WHERE typeof(value) = 'real'"), 2);
  for (auto &r : rows) {
    if (r.monitor == "30501") {
      EXPECT_FALSE(r.value || r.limit);
    }
  }

  // Filters: by name without regard to case, by device, by time; the limit keeps the newest.
  JournalQuery byName;
  byName.monitor = "hOT";
  // Both Hot rows, its trip and its shelve, match "hOT".
  EXPECT_EQ(book->journal(byName).size(), 2u);
  JournalQuery other;
  other.device = 4;
  EXPECT_TRUE(book->journal(other).empty());
  JournalQuery late;
  late.fromMs = kT0 + 1;
  // Only the shelve at kT0 + 1500 is after kT0 + 1.
  ASSERT_EQ(book->journal(late).size(), 1u);
  JournalQuery early;
  early.toMs = kT0;
  // Both trips are exactly at kT0, so toMs includes its end.
  EXPECT_EQ(book->journal(early).size(), 2u);
  JournalQuery one;
  one.limit = 1;
  ASSERT_EQ(book->journal(one).size(), 1u);
  EXPECT_EQ(book->journal(one)[0].event, Event::kShelve);

  // Not normal ones only, unless all.
  now += 1000;
  // At kT0 + 2500 both clear. Acknowledging Cleared Cold makes it normal, so device 3 lists only
  // shelved Hot unless normal alarms are asked for.
  book->observe(3, {});
  ASSERT_EQ(book->acknowledge(3, "30501", "bob", ""), Outcome::kDone);
  EXPECT_EQ(book->alarms(3, false).size(), 1u);
  EXPECT_EQ(book->alarms(std::nullopt, true).size(), 2u);
}

TEST_F(Book, ActionsNameAnAlarmByNumberOrNameOfItsOwnDevice) {
  auto book = open();
  book->observe(3, {kHot});
  book->observe(4, {Tripped{"30500", "Other", "", "", {}, {}}});
  // "Other" names device 4's alarm, not one of device 3.
  EXPECT_EQ(book->acknowledge(3, "Other", "ann", ""), Outcome::kUnknownAlarm);
  EXPECT_EQ(book->acknowledge(3, "30200", "ann", ""), Outcome::kUnknownAlarm); // the input, not the monitor
  // Device 5 has no alarms.
  EXPECT_EQ(book->acknowledge(5, "30500", "ann", ""), Outcome::kUnknownAlarm);
  EXPECT_EQ(book->acknowledge(3, "hOt", "ann", ""), Outcome::kDone);
  // Acknowledging device 3's 30500 left device 4's alarm of the same number untouched.
  EXPECT_EQ(find(*book, 4, "30500")->state, State::kUnacknowledged);
  EXPECT_EQ(book->acknowledge(4, "30500", "ann", ""), Outcome::kDone);
}

// Two services watching the same device, each with its own connection, see the same
// trip at the same time: the transition is written once.
TEST_F(Book, TwoBooksOnOneFileWriteATransitionOnce) {
  auto first = open();
  auto second = open();
  // Rounds alternate trip and clear, so every round is one real transition.
  for (int round = 0; round < 20; ++round) {
    now += 1000;
    bool trip = round % 2 == 0;
    std::vector<Tripped> tripped;
    if (trip)
      tripped.push_back(kHot);
    std::atomic<int> ready{0};
    std::vector<Alarm> a, b;
    // Each thread spins until both have started, so the two observes overlap as closely as the
    // test can make them.
    auto run = [&](AlarmBook &book, std::vector<Alarm> &out) {
      ++ready;
      while (ready < 2) {
      }
      out = book.observe(3, tripped);
    };
    std::thread t1(run, std::ref(*first), std::ref(a));
    std::thread t2(run, std::ref(*second), std::ref(b));
    t1.join();
    t2.join();
    // Exactly one of the two books reports the change.
    EXPECT_EQ(a.size() + b.size(), 1u) << "round " << round << ": " << first->error() << second->error();
    EXPECT_EQ(journalRows(path), round + 1);
  }
  // Both books share one alarm row for device 3's monitor 30500.
  EXPECT_EQ(queryInt(path, "SELECT count(*) FROM alarm"), 1);
}

// Trip at kT0, acknowledge at +1000, shelve at +2000 for a minute; the reopen at +3000 is still
// inside the shelving.
TEST_F(Book, StateAndJournalSurviveARestart) {
  {
    auto book = open();
    book->observe(3, {kHot});
    now += 1000;
    ASSERT_EQ(book->acknowledge(3, "Hot", "ann", "seen"), Outcome::kDone);
    now += 1000;
    ASSERT_EQ(book->shelve(3, "Hot", 60000, "bob", "work"), Outcome::kDone);
  }
  now += 1000;
  auto book = open();
  auto a = find(*book, 3, "30500");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->state, State::kShelved);
  EXPECT_TRUE(a->active);
  EXPECT_EQ(a->name, "Hot");
  EXPECT_EQ(a->input, "30200");
  EXPECT_EQ(a->kind, "high");
  EXPECT_EQ(a->limit, 50.0);
  EXPECT_EQ(a->value, 60.0);
  EXPECT_EQ(a->shelvedUntilMs, kT0 + 2000 + 60000);
  EXPECT_EQ(a->user, "bob");
  // Trip, acknowledge and shelve.
  EXPECT_EQ(book->journal({}).size(), 3u);
  // The device still says it is tripped after the restart: nothing new.
  EXPECT_TRUE(book->observe(3, {kHot}).empty());
  EXPECT_EQ(book->journal({}).size(), 3u);
  // The recorder still takes the file: its schema version is untouched.
  EXPECT_EQ(queryInt(path, "SELECT count(*) FROM sqlite_master WHERE name = 'sample'"), 1);
}

// The allowed maximum here is 600000 ms.
TEST_F(Book, ShelvingBeyondTheLongestAllowedIsRefused) {
  Options options;
  options.maxShelveMs = 10 * 60000;
  auto book = open(options);
  book->observe(3, {kHot});
  // Zero, negative, one past the maximum and the largest int64 are all refused, and the alarm
  // stays as it was.
  for (int64_t ms : {int64_t(0), int64_t(-1), options.maxShelveMs + 1, INT64_MAX}) {
    SCOPED_TRACE(ms);
    Alarm after;
    EXPECT_EQ(book->shelve(3, "Hot", ms, "ann", "", &after), Outcome::kBadDuration);
    EXPECT_EQ(find(*book, 3, "30500")->state, State::kUnacknowledged);
  }
  // Only the trip: refusals write nothing.
  EXPECT_EQ(book->journal({}).size(), 1u);
  // Exactly the maximum is allowed, so the bound is inclusive.
  EXPECT_EQ(book->shelve(3, "Hot", options.maxShelveMs, "ann", ""), Outcome::kDone);
  EXPECT_EQ(book->options().maxShelveMs, options.maxShelveMs);
}

// Whatever the book is asked after a shelving's time is up, the alarm comes back first.
TEST_F(Book, AShelvedAlarmReturnsThroughAnyCall) {
  struct Call {
    const char *name;
    std::function<void(AlarmBook &)> run;
  };
  const Call calls[] = {
      {"observe of another device", [](AlarmBook &b) { b.observe(9, {}); }},
      {"acknowledge of an unknown alarm", [](AlarmBook &b) { b.acknowledge(3, "nothing", "ann", ""); }},
      {"shelve for no time", [](AlarmBook &b) { b.shelve(3, "Hot", 0, "ann", ""); }},
      {"unshelve of an unknown alarm", [](AlarmBook &b) { b.unshelve(3, "nothing", "ann", ""); }},
      {"expire", [](AlarmBook &b) { b.expire(); }},
      {"alarms", [](AlarmBook &b) { b.alarms(7, false); }},
      {"journal", [](AlarmBook &b) {
         JournalQuery q;
         q.device = 7;
         b.journal(q);
       }},
  };
  for (const Call &call : calls) {
    SCOPED_TRACE(call.name);
    test::ScratchDir caseDir;
    std::string db = caseDir.file("records.db");
    std::string error;
    auto book = AlarmBook::open(db, {}, [this] { return now.load(); }, error);
    ASSERT_TRUE(book) << error;
    now = kT0;
    book->observe(3, {kHot});
    ASSERT_EQ(book->shelve(3, "Hot", 60000, "ann", ""), Outcome::kDone);
    // One millisecond before the end nothing expires.
    now = kT0 + 59999;
    call.run(*book);
    EXPECT_EQ(queryInt(db, "SELECT count(*) FROM alarm_journal WHERE event = 'expire'"), 0);
    now = kT0 + 60000;
    call.run(*book);
    // At exactly the end the expire row is written, stamped with the shelving's end.
    EXPECT_EQ(queryInt(db, "SELECT count(*) FROM alarm_journal WHERE event = 'expire' AND from_state = 'shelved'"
                           " AND to_state = 'unacknowledged' AND t_ms = " + std::to_string(kT0 + 60000)), 1);
  }
}

// Hot is shelved for 1 s and Cold for 5 s. At +1000 only Hot is due.
TEST_F(Book, ExpireSaysWhichAlarmsCameBack) {
  auto book = open();
  book->observe(3, {kHot, Tripped{"30501", "Cold", "", "", {}, {}}});
  ASSERT_EQ(book->shelve(3, "Hot", 1000, "ann", ""), Outcome::kDone);
  ASSERT_EQ(book->shelve(3, "Cold", 5000, "ann", ""), Outcome::kDone);
  now += 1000;
  auto back = book->expire();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].monitor, "30500");
  EXPECT_EQ(back[0].state, State::kUnacknowledged);
  // The returned alarm no longer carries an end of shelving.
  EXPECT_FALSE(back[0].shelvedUntilMs);
  // Nothing else is due, so a second call returns nothing.
  EXPECT_TRUE(book->expire().empty());
}

// A write the database refuses leaves the alarm as it was, with a reason, and the book
// goes on working once the database takes writes again.
TEST_F(Book, AFailedWriteIsReportedAndRolledBack) {
  auto book = open();
  book->observe(3, {kHot});
  execSql(path, "ALTER TABLE alarm_journal RENAME TO journal_away;"
                " CREATE VIEW alarm_journal AS SELECT * FROM journal_away;");
  now += 1000;
  EXPECT_EQ(book->acknowledge(3, "Hot", "ann", ""), Outcome::kStoreFailed);
  EXPECT_NE(book->error().find("alarm_journal"), std::string::npos) << book->error();
  EXPECT_EQ(queryInt(path, "SELECT count(*) FROM alarm WHERE state = 'unacknowledged'"), 1);
  // A clear that cannot be journalled reports no change and leaves the alarm active.
  EXPECT_TRUE(book->observe(3, {}).empty());
  EXPECT_EQ(queryInt(path, "SELECT active FROM alarm"), 1);
  execSql(path, "DROP VIEW alarm_journal; ALTER TABLE journal_away RENAME TO alarm_journal;");
  EXPECT_EQ(book->acknowledge(3, "Hot", "ann", ""), Outcome::kDone);
  // The trip and this acknowledge; the failed writes left no rows.
  EXPECT_EQ(book->journal({}).size(), 2u);
}

// Under a plain file, under a directory inside that file, under a missing directory in /proc, and
// the scratch directory itself. No clock is needed, since open fails first.
TEST_F(Book, APathThatCannotBeMadeIsAnError) {
  dir.write("plain", "a file, not a directory\n");
  for (std::string bad : {dir.file("plain") + "/records.db", dir.file("plain") + "/sub/records.db",
                          std::string("/proc/no-such-dir/records.db"), dir.path()}) {
    SCOPED_TRACE(bad);
    std::string error;
    EXPECT_FALSE(AlarmBook::open(bad, {}, nullptr, error));
    EXPECT_FALSE(error.empty());
  }
  // A file that is not a recording database is left alone.
  dir.write("notes.db", "not a database at all, just some text that is long enough to look at\n");
  std::string error;
  EXPECT_FALSE(AlarmBook::open(dir.file("notes.db"), {}, nullptr, error));
  EXPECT_FALSE(error.empty());
  // The file is byte for byte as it was.
  EXPECT_EQ(dir.read("notes.db"), "not a database at all, just some text that is long enough to look at\n");
}

// One book used by several threads of a service (pollers, the HTTP handlers).
TEST_F(Book, OneBookManyThreads) {
  auto book = open();
  std::vector<std::thread> threads;
  for (int device = 1; device <= 4; ++device)
    threads.emplace_back([&, device] {
      // Even rounds trip and odd ones clear. The last round (i = 25) clears and acknowledges, so
      // every alarm should end normal.
      for (int i = 0; i < 26; ++i) { // ends cleared
        book->observe(device, i % 2 ? std::vector<Tripped>{} : std::vector<Tripped>{kHot});
        book->acknowledge(device, "Hot", "ann", "");
        book->alarms(std::nullopt, true);
      }
    });
  for (auto &t : threads)
    t.join();
  for (int device = 1; device <= 4; ++device)
    EXPECT_EQ(find(*book, device, "30500")->state, State::kNormal) << book->error();
}

} // namespace
} // namespace qvl::alarms
