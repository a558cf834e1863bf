// The central history in PostgreSQL, against a real server: a throw-away cluster
// (tests/support/postgres_cluster.h) shared by the tests of this program, each test in
// a database of its own. The store's rows, partitions and retention; a server that is
// away while samples come; export, stats and plot reading the same from either store;
// and qvlrec recording the example lab into it, also through a server outage.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "services/recorder/plot.h"
#include "services/recorder/postgres_records.h"
#include "services/recorder/postgres_store.h"
#include "services/recorder/selection.h"
#include "services/recorder/store.h"
#include "tests/recorder/recorder_lab.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/process.h"

namespace qvl::test {
namespace {

using namespace qvl::rec;

PostgresCluster &cluster() {
  static PostgresCluster shared; // stopped and removed when the program ends
  return shared;
}

// A database of its own for each test.
std::string freshDatabase() {
  static int n = 0;
  std::string name = "t" + std::to_string(getpid()) + "_" + std::to_string(++n), error;
  EXPECT_TRUE(cluster().createDatabase(name, error)) << error;
  return name;
}

class PostgresHistory : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(cluster().ready()) << cluster().log(); }
  void TearDown() override {
    if (!cluster().ready() || cluster().query("postgres", "SELECT 1") != "1")
      cluster().start(); // a test that stopped the server leaves it running for the next
  }
};

int64_t dayStart(int64_t ms) { return ms / kDayMs * kDayMs; }

// Samples of two series over three ticks: numbers, a text with the characters COPY
// escapes, bytes that are no UTF-8 and a NUL, an alarm mark and a failed read.
std::vector<Sample> fixtureSamples(SampleWriter &w, int64_t t0) {
  size_t a = w.addSeries(Series{3, 100, "30100", "Temp1", "degC"});
  size_t b = w.addSeries(Series{3, 200, "30200", "Valve", ""});
  std::vector<Sample> out;
  for (int i = 0; i < 3; ++i) {
    Sample s;
    s.wallMs = t0 + i * 1000;
    s.monoMs = 5000 + i * 1000;
    s.series = a;
    s.value = 20.25 + i;
    if (i == 2)
      s.alarm = "/Warm";
    out.push_back(s);
    Sample v = s;
    v.series = b;
    v.value.reset();
    v.alarm.clear();
    v.text = i == 0 ? "OPEN\ttab\\back\nline" : i == 1 ? std::string("bad\xff\xfe", 6) + std::string(1, '\0') + "x" : "";
    if (i == 2) {
      v.outcome = 105;
      v.text.clear();
    }
    out.push_back(v);
  }
  return out;
}

TEST(PostgresUri, PasswordsAreMaskedWhereverTheUriCarriesThem) {
  struct Case {
    const char *uri, *shown;
  } cases[] = {
      {"postgresql://rec:s3cret@db.plant/history", "postgresql://rec:***@db.plant/history"},
      {"postgres://rec:p%40ss@db:5433/h?sslmode=require", "postgres://rec:***@db:5433/h?sslmode=require"},
      {"postgresql://rec@db/history", "postgresql://rec@db/history"},
      {"postgresql:///qvl?host=/run/postgresql&password=s3cret&user=rec",
       "postgresql:///qvl?host=/run/postgresql&password=***&user=rec"},
      {"postgresql://db/h?password=s3cret", "postgresql://db/h?password=***"},
      {"postgresql://a:b@c@d/h", "postgresql://a:***@d/h"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_TRUE(isPostgresUri(c.uri));
    EXPECT_EQ(maskedUri(c.uri), c.shown);
  }
  // libpq quotes a URI it cannot take whole: the message says why without the password.
  std::string error;
  EXPECT_FALSE(checkPostgresUri("postgresql://rec:s3cret@[db.plant/history", error));
  EXPECT_NE(error.find("postgresql://rec:***@[db.plant/history"), std::string::npos) << error;
  EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
  EXPECT_FALSE(checkPostgresUri("postgresql://db/h?password=s3cret&bogus=1", error));
  EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
  EXPECT_FALSE(isPostgresUri("/var/lib/qvl/records.db"));
  EXPECT_FALSE(isPostgresUri("postgresql.db"));
}

TEST_F(PostgresHistory, StoreWritesRowsWithTheirSiteSeriesMarksAndViewIntoDayPartitions) {
  std::string db = freshDatabase();
  int64_t t0 = clockMs(CLOCK_REALTIME) - 5000;
  {
    auto store = std::make_unique<PostgresStore>(cluster().uri(db), "hall-2");
    std::string error;
    ASSERT_TRUE(store->open(error)) << error;
    SampleWriter w(std::move(store), {});
    auto samples = fixtureSamples(w, t0);
    w.push(samples);
    ASSERT_TRUE(w.stop());
  }
  auto q = [&](const std::string &sql) { return cluster().query(db, sql); };
  EXPECT_EQ(cluster().count(db, "SELECT count(*) FROM sample"), 6);
  EXPECT_EQ(q("SELECT string_agg(DISTINCT site, ',') FROM sample"), "hall-2");
  EXPECT_EQ(q("SELECT string_agg(site||':'||device||':'||channel||':'||number||':'||name||':'||coalesce(unit,'-'), ' "
              "' ORDER BY id) FROM series"),
            "hall-2:3:100:30100:Temp1:degC hall-2:3:200:30200:Valve:-");
  EXPECT_EQ(q("SELECT string_agg(value::text, ',' ORDER BY t_ms) FROM samples WHERE name='Temp1'"), "20.25,21.25,22.25");
  EXPECT_EQ(q("SELECT text FROM samples WHERE name='Valve' AND t_ms=" + std::to_string(t0)), "OPEN\ttab\\back\nline");
  EXPECT_EQ(q("SELECT text FROM samples WHERE name='Valve' AND t_ms=" + std::to_string(t0 + 1000)),
            "bad\xef\xbf\xbd\xef\xbf\xbdx")
      << "bytes that are not UTF-8 become U+FFFD, a NUL is left out: the batch is written";
  EXPECT_EQ(q("SELECT outcome||' '||source||' '||coalesce(text,'-') FROM samples WHERE name='Valve' ORDER BY t_ms DESC LIMIT 1"),
            "105 device -");
  EXPECT_EQ(q("SELECT alarm FROM samples WHERE alarm IS NOT NULL"), "/Warm");
  // Marks: good reads are live with their own time; the failed read keeps the last good time.
  EXPECT_EQ(q("SELECT string_agg((good_ms - " + std::to_string(t0) + ")||'/'||stale, ',' ORDER BY t_ms) FROM sample "
              "WHERE series=(SELECT id FROM series WHERE name='Valve')"),
            "0/0,1000/0,1000/0");
  EXPECT_EQ(q("SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM information_schema.columns WHERE "
              "table_name='samples'"),
            "t_ms,mono_ms,device,channel,number,name,unit,value,text,alarm,outcome,source,series,good_ms,stale,site");
  // sample is partitioned by day; today's and the next two days' partitions are there.
  EXPECT_EQ(q("SELECT partstrat FROM pg_partitioned_table WHERE partrelid='sample'::regclass"), "r");
  int64_t today = dayStart(clockMs(CLOCK_REALTIME));
  for (int i = 0; i < 3; ++i) {
    std::string name = partitionName(today + i * kDayMs);
    EXPECT_EQ(q("SELECT pg_get_expr(relpartbound, oid) FROM pg_class WHERE relname='" + name + "'"),
              "FOR VALUES FROM ('" + std::to_string(today + i * kDayMs) + "') TO ('" +
                  std::to_string(today + (i + 1) * kDayMs) + "')")
        << name;
  }
  // A second site in the same database has series of its own, and a writer that comes
  // back carries on from the last good read the database holds.
  {
    auto store = std::make_unique<PostgresStore>(cluster().uri(db), "hall-3");
    std::string error;
    ASSERT_TRUE(store->open(error)) << error;
    EXPECT_TRUE(store->lastGood().empty());
    auto again = std::make_unique<PostgresStore>(cluster().uri(db), "hall-2");
    ASSERT_TRUE(again->open(error)) << error;
    auto good = again->lastGood();
    EXPECT_EQ((good[Series{3, 200, "30200", "Valve", ""}]), t0 + 1000);
  }
  // A long backlog (samples that waited for the server) goes in one transaction, sent
  // in pieces: every row arrives, in order.
  {
    PostgresStore store(cluster().uri(db), "hall-4");
    std::string error;
    ASSERT_TRUE(store.open(error)) << error;
    std::vector<Series> series{Series{4, 0, "40000", "Long", ""}};
    std::vector<Sample> backlog(60000);
    for (size_t i = 0; i < backlog.size(); ++i) {
      backlog[i].wallMs = t0 + static_cast<int64_t>(i);
      backlog[i].text = "value number " + std::to_string(i);
    }
    ASSERT_TRUE(store.write(backlog, series, error)) << error;
    EXPECT_EQ(q("SELECT count(*)||' '||min(text)||' '||max(t_ms - " + std::to_string(t0) +
                ") FROM sample WHERE site='hall-4' AND text = 'value number ' || (t_ms - " + std::to_string(t0) + ")"),
              "60000 value number 0 59999");
  }
}

TEST_F(PostgresHistory, RetentionDropsWholePartitionsOfDaysPastTheAge) {
  std::string db = freshDatabase();
  int64_t now = clockMs(CLOCK_REALTIME);
  int64_t old = dayStart(now) - 10 * kDayMs + 3600000, recent = dayStart(now) - kDayMs + 3600000;
  PostgresStore store(cluster().uri(db), "hall-2");
  std::string error;
  ASSERT_TRUE(store.open(error)) << error;
  std::vector<Series> series{Series{3, 100, "30100", "Temp1", "degC"}};
  std::vector<Sample> batch;
  for (int64_t t : {old, old + 1000, recent, now}) {
    Sample s;
    s.wallMs = t;
    s.series = 0;
    s.value = 1;
    batch.push_back(s);
  }
  ASSERT_TRUE(store.write(batch, series, error)) << error;
  std::string oldPart = partitionName(dayStart(old)), recentPart = partitionName(dayStart(recent));
  EXPECT_EQ(cluster().count(db, "SELECT count(*) FROM " + oldPart), 2) << "a partition is made for an old day's rows";
  store.retain(Retention{3 * static_cast<uint64_t>(kDayMs), 0}, false);
  EXPECT_EQ(cluster().count(db, "SELECT count(*) FROM " + oldPart), 2) << "not by age unless asked to";
  store.retain(Retention{3 * static_cast<uint64_t>(kDayMs), 0}, true);
  EXPECT_EQ(cluster().query(db, "SELECT to_regclass('" + oldPart + "') IS NULL"), "t");
  EXPECT_EQ(cluster().count(db, "SELECT count(*) FROM sample"), 2);
  EXPECT_EQ(cluster().count(db, "SELECT count(*) FROM " + recentPart), 1);
  // By size: the oldest days go, never today's.
  store.retain(Retention{0, 1}, false);
  EXPECT_EQ(cluster().query(db, "SELECT to_regclass('" + recentPart + "') IS NULL"), "t");
  EXPECT_EQ(cluster().count(db, "SELECT count(*) FROM sample"), 1);
  // As days turn, the partitions ahead follow: on a later day, that day's and the next two.
  int64_t later = dayStart(now) + 5 * kDayMs;
  ASSERT_TRUE(store.makePartitions({}, later, error)) << error;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(cluster().query(db, "SELECT to_regclass('" + partitionName(later + i * kDayMs) + "') IS NOT NULL"), "t")
        << i;
  EXPECT_EQ(cluster().query(db, "SELECT to_regclass('" + partitionName(later + 3 * kDayMs) + "') IS NULL"), "t");
  // Rows of a day whose partition was dropped get it back.
  ASSERT_TRUE(store.write(batch, series, error)) << error;
  EXPECT_EQ(cluster().count(db, "SELECT count(*) FROM sample"), 5);
}

TEST_F(PostgresHistory, SamplesWaitWhileTheServerIsAwayAndWhatIsBeyondTheBoundIsCounted) {
  std::string db = freshDatabase();
  ASSERT_TRUE(cluster().stop()) << cluster().log();
  auto store = std::make_unique<PostgresStore>(cluster().uri(db), "hall-2");
  std::string error;
  EXPECT_FALSE(store->open(error));
  EXPECT_FALSE(store->reached()) << "a server that is away is waited for: " << error;
  SampleWriter::Options options;
  options.maxWaiting = 50;
  options.retryMs = 100;
  SampleWriter w(std::move(store), options);
  size_t a = w.addSeries(Series{3, 100, "30100", "Temp1", "degC"});
  int64_t t0 = clockMs(CLOCK_REALTIME);
  for (int i = 0; i < 80; ++i) {
    Sample s;
    s.wallMs = t0 + i;
    s.series = a;
    s.value = i;
    w.push(s);
  }
  w.flush();
  WriterStatus st = w.status();
  EXPECT_TRUE(st.failing);
  EXPECT_EQ(st.waiting, 50u);
  EXPECT_EQ(st.notKept, 30u);
  ASSERT_TRUE(cluster().start()) << cluster().log();
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (w.status().waiting > 0 && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(w.stop());
  EXPECT_EQ(cluster().count(db, "SELECT count(*) FROM sample WHERE outcome = 0"), 50);
  EXPECT_EQ(cluster().query(db, "SELECT max(value) FROM sample"), "49") << "the oldest are kept, in order";
  EXPECT_EQ(cluster().query(db, "SELECT outcome||' '||source||' '||text||' '||(t_ms-" + std::to_string(t0) +
                                    ") FROM sample WHERE source='recorder'"),
            "3 recorder 30 samples not kept 50");
}

// The same samples written into an SQLite file and into PostgreSQL read back the same
// through export, stats and plot.
TEST_F(PostgresHistory, ExportStatsAndPlotReadTheSameFromEitherStore) {
  std::string db = freshDatabase();
  ScratchDir dir;
  std::string file = dir.file("r.db"), error;
  int64_t t0 = 1797310800000; // 2026-12-15T05:00:00Z
  {
    sqlite3 *handle = openForWriting(file, error);
    ASSERT_NE(handle, nullptr) << error;
    SampleWriter lite(handle, {});
    auto store = std::make_unique<PostgresStore>(cluster().uri(db), "hall-2");
    ASSERT_TRUE(store->open(error)) << error;
    SampleWriter central(std::move(store), {});
    auto samples = fixtureSamples(lite, t0);
    auto copy = fixtureSamples(central, t0);
    // No NUL or stray bytes here: those are cleaned in PostgreSQL only.
    samples[3].text = copy[3].text = "CLOSED, \"quoted\"";
    lite.push(samples);
    central.push(copy);
    ASSERT_TRUE(lite.stop());
    ASSERT_TRUE(central.stop());
  }
  std::vector<std::vector<std::string>> cases{
      {"export"},
      {"export", "--long"},
      {"export", "--long", "--channels", "Valve", "--from", "2026-12-15T05:00:01Z"},
      {"export", "--channels", "3:30100", "--to", "2026-12-15T05:00:01Z"},
      {"stats"},
      {"stats", "--channels", "temp1"},
      {"export", "--channels", "Nothing"},
  };
  for (const auto &args : cases) {
    std::string what;
    for (const auto &a : args)
      what += a + " ";
    SCOPED_TRACE(what);
    std::vector<std::string> lite = args, central = args;
    lite.insert(lite.end(), {"--db", file});
    central.insert(central.end(), {"--db", cluster().uri(db)});
    std::string o1, e1, o2, e2;
    int rc1 = qvlrec(lite, o1, e1), rc2 = qvlrec(central, o2, e2);
    EXPECT_EQ(rc1, rc2) << e1 << e2;
    EXPECT_EQ(o1, o2);
    EXPECT_EQ(e1.substr(e1.find(':') + 1), e2.substr(e2.find(':') + 1)) << "the same message";
    if (args[0] == "export" && args.size() == 1) {
      EXPECT_NE(o2.find("2026-12-15T05:00:00.000Z,20.25,\"OPEN\ttab"), std::string::npos) << o2;
    }
  }
  // Another site's channels are read only without --site, or with its name.
  std::string o, e;
  EXPECT_EQ(qvlrec({"stats", "--db", cluster().uri(db), "--site", "hall-9"}, o, e), 0) << e;
  EXPECT_EQ(o.find("Temp1"), std::string::npos) << o;
  EXPECT_EQ(qvlrec({"stats", "--db", cluster().uri(db), "--site", "hall-2"}, o, e), 0) << e;
  EXPECT_NE(o.find("Temp1"), std::string::npos) << o;
  // Plot scripts are the same too.
  sqlite3 *handle = openForReading(file, error);
  ASSERT_NE(handle, nullptr) << error;
  PgConnection conn = openPostgresForReading(cluster().uri(db), error);
  ASSERT_TRUE(conn) << error;
  PostgresReader central(conn.get(), "");
  std::string e1, e2;
  EXPECT_EQ(plotScript(handle, Filter{}, PlotFormat::kSvg, "x.svg", e1),
            plotScript(central, Filter{}, PlotFormat::kSvg, "x.svg", e2));
  sqlite3_close(handle);
  // A database without a recording is refused, and the trail commands read SQLite only.
  std::string empty = freshDatabase();
  EXPECT_EQ(qvlrec({"stats", "--db", cluster().uri(empty)}, o, e), 1);
  EXPECT_NE(e.find("not a recording database"), std::string::npos) << e;
  EXPECT_EQ(qvlrec({"audit", "--db", cluster().uri(db)}, o, e), 2);
  EXPECT_NE(e.find("SQLite databases only"), std::string::npos) << e;
}

// The thermometer is polled in the background: recordings start once it has values.
void waitForThermometer(RouterFixture &router) {
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ask(router.socket(), 3, "AREAD Temp1").find("failed") != std::string::npos &&
         std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST_F(PostgresHistory, RecordsTheLabWithItsSiteSeriesAndStaleMarks) {
  std::string db = freshDatabase();
  Lab lab;
  RouterFixture router(lab.ini + "[Recorder]\nSite=hall-2\n");
  waitForThermometer(router);
  std::string o, e;
  ASSERT_EQ(qvlrec({"record", "--config", router.dir().file("QVL.INI"), "--router", router.socket(), "--db",
                    cluster().uri(db), "--every", "0.2", "--for", "2s", "3:Weight,Temp1,Flow"},
                   o, e),
            0)
      << e;
  EXPECT_EQ(e, "");
  auto q = [&](const std::string &sql) { return cluster().query(db, sql); };
  int64_t ticks = cluster().count(db, "SELECT count(DISTINCT t_ms) FROM sample");
  EXPECT_GE(ticks, 5);
  EXPECT_EQ(cluster().count(db, "SELECT count(*) FROM (SELECT t_ms FROM sample GROUP BY t_ms HAVING count(*) = 3) x"),
            ticks)
      << "every channel has a row at every tick";
  EXPECT_EQ(q("SELECT string_agg(site||' '||name||'='||channel, ' ' ORDER BY channel) FROM series"),
            "hall-2 Weight=0 hall-2 Temp1=100 hall-2 Flow=300");
  EXPECT_EQ(q("SELECT string_agg(DISTINCT site, ',') FROM samples"), "hall-2");
  EXPECT_EQ(q("SELECT string_agg(DISTINCT outcome||' '||source, ',') FROM samples WHERE name='Weight' AND NOT "
              "(source='recorder' AND outcome=4)"),
            "105 device");
  EXPECT_EQ(q("SELECT string_agg(DISTINCT value::text, ',') FROM samples WHERE name='Flow' AND outcome=0"), "1234");
  // The silent balance is never read good: stale on every row, no last good time; the
  // flow meter's good reads are live and carry their own time.
  EXPECT_EQ(q("SELECT count(*) FROM samples WHERE name='Weight' AND (stale <> 1 OR good_ms IS NOT NULL)"), "0");
  EXPECT_EQ(q("SELECT count(*) FROM samples WHERE name='Flow' AND outcome=0 AND source='device' AND (stale <> 0 OR "
              "good_ms <> t_ms)"),
            "0");
  EXPECT_EQ(q("SELECT count(*) FROM samples WHERE mono_ms <= 0 OR t_ms < 1700000000000"), "0");
  // A recording that carries on in the same database is as quiet, and adds no series.
  ASSERT_EQ(qvlrec({"record", "--config", router.dir().file("QVL.INI"), "--router", router.socket(), "--db",
                    cluster().uri(db), "--every", "0.2", "--for", "0.5s", "3:Weight,Temp1,Flow"},
                   o, e),
            0)
      << e;
  EXPECT_EQ(e, "") << "the server's notices are not shown";
  EXPECT_EQ(cluster().count(db, "SELECT count(*) FROM series"), 3);
}

TEST_F(PostgresHistory, LosesNoSampleWhileTheServerIsAwayAndNeverShowsThePassword) {
  std::string db = freshDatabase();
  Lab lab;
  RouterFixture router(lab.ini);
  waitForThermometer(router);
  ScratchDir out;
  // Trust authentication takes any password: this one is only there to be hidden.
  std::string uri = "postgresql://qvl:s3cret@/" + db + "?host=" + cluster().dir() + "&port=5432";
  Process recorder({buildPath("bin/qvlrec"), "record", "--router", router.socket(), "--db", uri, "--site", "hall-2",
                    "--every", "0.1", "3:Flow,Level"},
                   out.file("out"), out.file("err"));
  auto waitFor = [&](const std::function<bool()> &done) {
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  };
  auto said = [&](const std::string &what) { return out.read("err").find(what) != std::string::npos; };
  ASSERT_TRUE(waitFor([&] { return cluster().count(db, "SELECT count(*) FROM sample") >= 4; }));
  int64_t away = clockMs(CLOCK_REALTIME);
  ASSERT_TRUE(cluster().stop()) << cluster().log();
  // Away for a while: the recorder notices and keeps sampling into memory.
  ASSERT_TRUE(waitFor([&] { return said("cannot write"); })) << out.read("err");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(cluster().start()) << cluster().log();
  int64_t back = clockMs(CLOCK_REALTIME);
  ASSERT_TRUE(waitFor([&] { return said("writing"); })) << out.read("err");
  ASSERT_TRUE(waitFor([&] { return cluster().count(db, "SELECT count(*) FROM sample WHERE t_ms > " +
                                                           std::to_string(back + 500)) >= 4; }));
  int status = recorder.stop(SIGTERM);
  std::string err = out.read("err");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
  EXPECT_NE(err.find("cannot write postgresql://qvl:***@/" + db), std::string::npos) << err;
  EXPECT_NE(err.find("writing postgresql://qvl:***@/" + db), std::string::npos) << err;
  EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
  EXPECT_GE(cluster().count(db, "SELECT count(DISTINCT t_ms) FROM sample WHERE t_ms BETWEEN " + std::to_string(away) +
                                    " AND " + std::to_string(back)),
            (back - away) / 100 - 2)
      << "the ticks of the outage are all there";
  // Every tick of the schedule has both channels' rows, the outage's too.
  int64_t ticks = cluster().count(db, "SELECT count(DISTINCT mono_ms) FROM sample");
  EXPECT_EQ(cluster().query(db, "SELECT string_agg(n::text, ',') FROM (SELECT count(*) n FROM samples GROUP BY name) x"),
            std::to_string(ticks) + "," + std::to_string(ticks));
  EXPECT_LT(cluster().count(db, "SELECT max(d) FROM (SELECT mono_ms - lag(mono_ms) OVER (ORDER BY mono_ms) d FROM "
                                "(SELECT DISTINCT mono_ms FROM sample) t) x"),
            200)
      << "no tick left out";
  EXPECT_EQ(cluster().count(db, "SELECT count(*) FROM sample WHERE source='recorder' AND outcome=3"), 0);
}

} // namespace
} // namespace qvl::test
