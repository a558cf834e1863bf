// qvlrec collect against a real mosquitto on 127.0.0.1, a throw-away PostgreSQL cluster
// (one for the program) and a publisher that sends what a bridge sends (its payloads,
// retained, QoS 1): values of two sites, the database stopped while collecting, the
// collector killed and started again, and a spool whose end was torn.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <memory>
#include <string>
#include <thread>

#include "services/mqtt/broker.h"
#include "services/mqtt/payload.h"
#include "services/recorder/collector.h"
#include "services/recorder/spool.h"
#include "tests/recorder/recorder_lab.h"
#include "tests/support/postgres_cluster.h"
#include "tests/support/process.h"

namespace qvl::test {
namespace {

using namespace qvl::rec;

PostgresCluster &cluster() {
  static PostgresCluster shared;
  return shared;
}

std::string freshDatabase() {
  static int n = 0;
  std::string name = "c" + std::to_string(getpid()) + "_" + std::to_string(++n), error;
  EXPECT_TRUE(cluster().createDatabase(name, error)) << error;
  // The throw-away cluster commits without waiting for its log (synchronous_commit off),
  // so a server stopped at once would forget the last commits; the collector counts on
  // the server's default, as a real history has it.
  EXPECT_TRUE(cluster().exec("postgres", "ALTER DATABASE \"" + name + "\" SET synchronous_commit = on", error))
      << error;
  return name;
}

// Waits for a condition with a generous bound (the machine may be busy).
bool waitFor(const std::function<bool()> &done, int seconds = 60) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The program's mosquitto: sessions kept in memory while it runs.
struct Mosquitto {
  ScratchDir dir;
  int port = freePort();
  std::unique_ptr<Process> process;
  Mosquitto() {
    std::string conf = "listener " + std::to_string(port) + " 127.0.0.1\nallow_anonymous true\npersistence false\n" +
                       "max_queued_messages 100000\nlog_dest file " + dir.file("mosquitto.log") + "\n";
    if (::geteuid() == 0)
      conf += "user root\n";
    dir.write("mosquitto.conf", conf);
    process = std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir.file("mosquitto.conf")});
    waitFor([&] { return accepts(); });
  }
  bool accepts() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

// Each test has a mosquitto of its own, so that no retained message of another test
// reaches its collector.
Mosquitto *current = nullptr;
Mosquitto &mosquitto() { return *current; }

// Publishes as a bridge does: retained, QoS 1, the bridge's payloads.
class Publisher {
public:
  Publisher() {
    static int n = 0;
    mqtt::BrokerOptions o;
    o.host = "127.0.0.1";
    o.port = mosquitto().port;
    o.clientId = "publisher-" + std::to_string(getpid()) + "-" + std::to_string(++n);
    std::string why;
    EXPECT_TRUE(broker_.start(o, why)) << why;
    EXPECT_TRUE(waitFor([&] { return broker_.connected(); })) << "the publisher never reached mosquitto";
  }
  ~Publisher() { broker_.stop(""); }
  void value(const std::string &site, int device, const std::string &channel, uint64_t wallMs, double v,
             bool stale = false) {
    mqtt::Sample s;
    s.text = std::to_string(v);
    s.wallMs = wallMs;
    send("qvl/" + site + "/" + std::to_string(device) + "/value/" + channel,
         mqtt::valuePayload(s, "degC", "", wallMs, stale));
  }
  void send(const std::string &topic, const std::string &payload) {
    ASSERT_TRUE(waitFor([&] { return broker_.publish(topic, payload, 1, true); }));
  }

private:
  mqtt::Broker broker_;
};

class Collector {
public:
  Collector(const std::string &db, const std::string &clientId, const std::string &spool,
            std::vector<std::string> extra = {})
      : log_(spool + ".log") {
    std::vector<std::string> argv{buildPath("bin/qvlrec"), "collect", "--broker", mosquitto().address(), "--db",
                                  cluster().uri(db), "--client-id", clientId, "--spool", spool};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<Process>(argv, "", log_);
  }
  Process &process() { return *process_; }
  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Subscribed: the broker keeps the session's messages from now on.
  bool waitSubscribed() {
    return waitFor([&] { return log().find("broker connected") != std::string::npos; });
  }

private:
  std::string log_;
  std::unique_ptr<Process> process_;
};

class CollectorTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(cluster().ready()) << cluster().log();
    broker = std::make_unique<Mosquitto>();
    current = broker.get();
    ASSERT_TRUE(broker->accepts()) << "mosquitto does not listen";
    db = freshDatabase();
    static int n = 0;
    clientId = "collect-test-" + std::to_string(getpid()) + "-" + std::to_string(++n);
  }
  void TearDown() override {
    if (cluster().query("postgres", "SELECT 1") != "1")
      cluster().start();
  }
  int64_t rows(const std::string &where) {
    return cluster().count(db, "SELECT count(*) FROM samples WHERE " + where);
  }
  bool waitRows(const std::string &where, int64_t want) {
    return waitFor([&] { return rows(where) >= want; });
  }
  ScratchDir dir;
  std::unique_ptr<Mosquitto> broker;
  std::string db, clientId;
};

uint64_t baseMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

TEST_F(CollectorTest, ValuesOfTwoSitesArriveWithTheirSiteAlarmsAndStatusesInTheirTables) {
  Collector collector(db, clientId, dir.file("spool"));
  ASSERT_TRUE(collector.waitSubscribed()) << collector.log();
  Publisher pub;
  uint64_t t0 = baseMs();
  for (int i = 0; i < 20; ++i) {
    pub.value("hall-1", 3, "Temp1", t0 + i * 100, 20 + i);
    pub.value("hall-2", 3, "Temp1", t0 + i * 100, 40 + i);
    pub.value("hall-2", 4, "30100", t0 + i * 100, 60 + i);
  }
  // A stale notice: the same read again, marked stale, is a row of its own.
  pub.value("hall-1", 3, "Temp1", t0 + 19 * 100, 39, true);
  mqtt::Sample failed;
  failed.router = 5;
  failed.wallMs = t0 + 5000;
  pub.send("qvl/hall-1/3/value/Temp1", mqtt::valuePayload(failed, "degC", "ended", t0 + 1900, true));
  pub.send("qvl/hall-1/3/alarm/HOT", mqtt::alarmPayload(true, t0 + 150));
  pub.send("qvl/hall-1/status", "online");
  pub.send("qvl/hall-2/4/status", "offline");
  pub.send("qvl/hall-2/4/command", "*IDN?"); // not the collector's

  ASSERT_TRUE(waitRows("site = 'hall-1'", 22)) << collector.log();
  ASSERT_TRUE(waitRows("site = 'hall-2'", 40)) << collector.log();
  EXPECT_EQ(rows("site = 'hall-1' AND name = 'Temp1' AND value BETWEEN 20 AND 39 AND outcome = 0 AND source = "
                 "'device' AND unit = 'degC'"),
            21);
  EXPECT_EQ(rows("site = 'hall-1' AND stale = 1 AND t_ms = " + std::to_string(t0 + 1900)), 1);
  EXPECT_EQ(rows("site = 'hall-1' AND value IS NULL AND source = 'router' AND outcome = 5 AND good_ms = " +
                 std::to_string(t0 + 1900)),
            1);
  EXPECT_EQ(rows("site = 'hall-2' AND device = 3 AND value BETWEEN 40 AND 59"), 20);
  EXPECT_EQ(rows("site = 'hall-2' AND device = 4 AND number = '30100' AND name IS NULL AND value >= 60"), 20);
  ASSERT_TRUE(waitFor([&] { return cluster().count(db, "SELECT count(*) FROM site_status") >= 2; }));
  EXPECT_EQ(cluster().count(db, "SELECT count(*) FROM site_alarm WHERE site = 'hall-1' AND device = 3 AND name = "
                                "'HOT' AND state = 'tripped' AND t_ms = " + std::to_string(t0 + 150)),
            1);
  EXPECT_EQ(cluster().count(db, "SELECT count(*) FROM site_status WHERE site = 'hall-1' AND device IS NULL AND "
                                "status = 'online'"),
            1);
  EXPECT_EQ(cluster().count(db, "SELECT count(*) FROM site_status WHERE site = 'hall-2' AND device = 4 AND "
                                "status = 'offline'"),
            1);

  // Started again with a new session, it gets every retained message once more: nothing
  // is written twice.
  collector.process().stop(SIGTERM);
  Collector again(db, clientId + "-new", dir.file("spool2"));
  ASSERT_TRUE(again.waitSubscribed()) << again.log();
  pub.value("hall-1", 3, "Temp1", t0 + 9000, 99);
  ASSERT_TRUE(waitRows("site = 'hall-1' AND value = 99", 1)) << again.log();
  EXPECT_EQ(rows("site = 'hall-1'"), 23);
  EXPECT_EQ(rows("site = 'hall-2'"), 40);
  EXPECT_EQ(cluster().count(db, "SELECT count(*) FROM site_alarm"), 1);
  EXPECT_EQ(cluster().count(db, "SELECT count(*) FROM site_status"), 2);
}

TEST_F(CollectorTest, NamedSitesOnly) {
  Collector collector(db, clientId, dir.file("spool"), {"--site", "hall-2"});
  ASSERT_TRUE(collector.waitSubscribed()) << collector.log();
  Publisher pub;
  uint64_t t0 = baseMs();
  pub.value("hall-1", 3, "Temp1", t0, 1);
  pub.value("hall-2", 3, "Temp1", t0, 2);
  ASSERT_TRUE(waitRows("site = 'hall-2'", 1)) << collector.log();
  pub.value("hall-2", 3, "Temp1", t0 + 1, 3);
  ASSERT_TRUE(waitRows("site = 'hall-2'", 2)) << collector.log();
  EXPECT_EQ(rows("site = 'hall-1'"), 0);
}

TEST_F(CollectorTest, DatabaseStoppedWhileCollectingLosesNoSample) {
  Collector collector(db, clientId, dir.file("spool"));
  ASSERT_TRUE(collector.waitSubscribed()) << collector.log();
  Publisher pub;
  uint64_t t0 = baseMs();
  int n = 0;
  for (; n < 10; ++n)
    pub.value("hall-1", 3, "Temp1", t0 + n * 10, n);
  ASSERT_TRUE(waitRows("site = 'hall-1'", 10)) << collector.log();
  ASSERT_TRUE(cluster().stop());
  for (; n < 300; ++n) {
    pub.value("hall-1", 3, "Temp1", t0 + n * 10, n);
    pub.value("hall-1", 5, "Flow", t0 + n * 10, n);
  }
  ASSERT_TRUE(waitFor([&] { return collector.log().find("database is away") != std::string::npos; }))
      << collector.log();
  ASSERT_TRUE(waitFor([&] {
    struct stat st{};
    return ::stat(dir.file("spool").c_str(), &st) == 0 && st.st_size > 0;
  }));
  ASSERT_TRUE(cluster().start()) << cluster().log();
  ASSERT_TRUE(waitRows("device = 5", 290)) << collector.log();
  ASSERT_TRUE(waitRows("device = 3", 300)) << collector.log();
  EXPECT_EQ(rows("device = 3"), 300);
  EXPECT_EQ(rows("device = 5"), 290);
  EXPECT_EQ(cluster().count(db, "SELECT count(DISTINCT (device, t_ms)) FROM samples"), 590);
  EXPECT_EQ(cluster().count(db, "SELECT count(*) FROM collector_loss"), 0);
}

TEST_F(CollectorTest, DatabaseAwayAtStartThenBack) {
  ASSERT_TRUE(cluster().stop());
  Collector collector(db, clientId, dir.file("spool"));
  ASSERT_TRUE(collector.waitSubscribed()) << collector.log();
  Publisher pub;
  uint64_t t0 = baseMs();
  for (int n = 0; n < 50; ++n)
    pub.value("hall-3", 1, "Level", t0 + n, n);
  pub.send("qvl/hall-3/1/value/Level", "{\"value\":"); // no bridge's: recorded as lost
  ASSERT_TRUE(waitFor([&] { return collector.log().find("database is away") != std::string::npos; }))
      << collector.log();
  ASSERT_TRUE(cluster().start()) << cluster().log();
  ASSERT_TRUE(waitRows("site = 'hall-3'", 50)) << collector.log();
  EXPECT_EQ(rows("site = 'hall-3'"), 50);
  ASSERT_TRUE(waitFor([&] { return cluster().count(db, "SELECT count(*) FROM collector_loss") > 0; }));
  EXPECT_EQ(cluster().count(db, "SELECT sum(count) FROM collector_loss WHERE reason LIKE '%do not read%'"), 1);
}

TEST_F(CollectorTest, KilledAndStartedAgainGetsWhatWasPublishedMeanwhile) {
  Publisher pub;
  uint64_t t0 = baseMs();
  {
    Collector first(db, clientId, dir.file("spool"));
    ASSERT_TRUE(first.waitSubscribed()) << first.log();
    for (int n = 0; n < 5; ++n)
      pub.value("hall-1", 3, "Temp1", t0 + n, n);
    ASSERT_TRUE(waitRows("site = 'hall-1'", 5)) << first.log();
    first.process().stop(SIGKILL);
  }
  for (int n = 5; n < 200; ++n)
    pub.value("hall-1", 3, "Temp1", t0 + n, n);
  Collector second(db, clientId, dir.file("spool"));
  ASSERT_TRUE(waitRows("site = 'hall-1'", 200)) << second.log();
  pub.value("hall-1", 3, "Temp1", t0 + 1000, 1000);
  ASSERT_TRUE(waitRows("site = 'hall-1' AND value = 1000", 1)) << second.log();
  EXPECT_EQ(rows("site = 'hall-1'"), 201);
  EXPECT_EQ(cluster().count(db, "SELECT count(DISTINCT t_ms) FROM samples"), 201);
}

TEST_F(CollectorTest, SpoolWithTornEndIsWrittenAndTheTornPartCounted) {
  uint64_t t0 = baseMs();
  std::string path = dir.file("spool");
  {
    Spool spool;
    uint64_t dropped = 0;
    std::string error;
    ASSERT_TRUE(spool.open(path, dropped, error)) << error;
    for (int n = 0; n < 3; ++n) {
      mqtt::Sample s;
      s.text = std::to_string(n);
      s.wallMs = t0 + n;
      ASSERT_TRUE(spool.append(spoolRecord(static_cast<int64_t>(t0), "qvl/hall-9/2/value/P",
                                           mqtt::valuePayload(s, "bar", "", t0 + n, false)),
                               error));
    }
    ASSERT_TRUE(spool.append(spoolRecord(static_cast<int64_t>(t0), "qvl/hall-9/2/value/P", "{\"value\":7"), error));
  }
  // The last record cut in the middle, as a crash leaves it.
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_EQ(::truncate(path.c_str(), st.st_size - 3), 0);

  Collector collector(db, clientId, path);
  ASSERT_TRUE(waitRows("site = 'hall-9'", 3)) << collector.log();
  ASSERT_TRUE(waitFor([&] { return cluster().count(db, "SELECT count(*) FROM collector_loss") == 1; }))
      << collector.log();
  EXPECT_NE(cluster().query(db, "SELECT reason FROM collector_loss").find("torn end of the spool"), std::string::npos);
  EXPECT_NE(collector.log().find("torn end of the spool"), std::string::npos);
  EXPECT_EQ(rows("site = 'hall-9'"), 3);
  ASSERT_TRUE(waitFor([&] { return ::stat(path.c_str(), &st) == 0 && st.st_size == 0; }));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A real bridge on the lab, its values sent with QoS 1: what it publishes while the
// collector is killed reaches the history once the collector is back (with QoS 0 the
// broker keeps nothing for a session that is away).
TEST_F(CollectorTest, ABridgeWithValuesQos1LosesNoValueWhileTheCollectorIsAway) {
  Lab lab;
  RouterFixture router(lab.ini);
  // What the bridge publishes, as a subscriber that stays sees it.
  mqtt::Broker watcher;
  mqtt::BrokerOptions w;
  w.host = "127.0.0.1";
  w.port = mosquitto().port;
  w.clientId = clientId + "-watcher";
  w.subscriptions = {"qvl/lab-1/3/value/Temp1"};
  std::string why;
  ASSERT_TRUE(watcher.start(w, why)) << why;
  ASSERT_TRUE(waitFor([&] { return watcher.takeConnected(); }));
  std::set<int64_t> published;
  auto look = [&] {
    for (const mqtt::Request &m : watcher.takeRequests()) {
      nlohmann::json j = nlohmann::json::parse(m.payload, nullptr, false);
      if (j.is_object() && j.contains("time") && j["time"].is_number_integer() && j.contains("value") &&
          j["value"].is_number())
        published.insert(j["time"].get<int64_t>());
    }
  };
  Process bridge({buildPath("bin/qvlmqtt"), "--broker", mosquitto().address(), "--site", "lab-1", "--poll", "0.2s",
                  "--publish", "3:Temp1", "--values-qos", "1"},
                 "", dir.file("bridge.log"),
                 {"QVL_ROUTER=" + router.socket(), "QVL_INI=" + router.dir().file("QVL.INI")});
  {
    Collector first(db, clientId, dir.file("spool"));
    ASSERT_TRUE(first.waitSubscribed()) << first.log();
    ASSERT_TRUE(waitRows("site = 'lab-1' AND name = 'Temp1' AND value IS NOT NULL", 3))
        << first.log() << dir.read("bridge.log");
    first.process().stop(SIGKILL);
  }
  int64_t killedAt = cluster().count(db, "SELECT max(t_ms) FROM samples");
  // Away while the bridge publishes a few more values.
  ASSERT_TRUE(waitFor([&] {
    look();
    return std::count_if(published.begin(), published.end(), [&](int64_t t) { return t > killedAt; }) >= 5;
  })) << dir.read("bridge.log");
  Collector second(db, clientId, dir.file("spool"));
  ASSERT_TRUE(second.waitSubscribed()) << second.log();
  bridge.stop(SIGTERM);
  look();
  ASSERT_FALSE(published.empty());
  int64_t last = *published.rbegin();
  ASSERT_TRUE(waitRows("site = 'lab-1' AND name = 'Temp1' AND t_ms = " + std::to_string(last), 1)) << second.log();
  for (int64_t t : published)
    EXPECT_EQ(rows("site = 'lab-1' AND name = 'Temp1' AND value IS NOT NULL AND t_ms = " + std::to_string(t)), 1)
        << "the value published at " << t << " (the collector was killed after " << killedAt << ")";
  watcher.stop("");
}

// The spool on its own: what opening keeps of a file cut or spoiled at its end.
TEST(Spool, OpeningDropsATornEndAndKeepsTheWholeRecords) {
  struct Case {
    const char *what;
    int cut;         // bytes cut off the end
    bool spoil;      // one byte of the last record changed
    size_t kept;     // records read back
  };
  const Case cases[] = {
      {"whole", 0, false, 3},           {"cut in the last record's bytes", 2, false, 2},
      {"cut in the last header", 10, false, 2}, {"last record spoiled", 0, true, 2},
  };
  for (const Case &c : cases) {
    ScratchDir dir;
    std::string path = dir.file("spool"), error;
    uint64_t dropped = 0;
    {
      Spool spool;
      ASSERT_TRUE(spool.open(path, dropped, error)) << error;
      for (const char *text : {"first", "second", "third"})
        ASSERT_TRUE(spool.append(text, error));
    }
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_EQ(::truncate(path.c_str(), st.st_size - c.cut), 0);
    if (c.spoil) {
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(st.st_size - 1);
      f.put('X');
    }
    Spool spool;
    ASSERT_TRUE(spool.open(path, dropped, error)) << c.what << ": " << error;
    std::vector<std::string> records;
    uint64_t next = 0;
    ASSERT_TRUE(spool.read(0, 1 << 20, records, next, error)) << c.what << ": " << error;
    EXPECT_EQ(records.size(), c.kept) << c.what;
    EXPECT_EQ(dropped, c.kept == 3 ? 0u : static_cast<uint64_t>(8 + 5 - c.cut)) << c.what;
    EXPECT_EQ(records.empty() ? "" : records[0], "first") << c.what;
    // What is appended after the cut reads back whole.
    ASSERT_TRUE(spool.append("fourth", error));
    records.clear();
    ASSERT_TRUE(spool.read(0, 1 << 20, records, next, error));
    EXPECT_EQ(records.back(), "fourth") << c.what;
    EXPECT_EQ(records.size(), c.kept + 1) << c.what;
  }
}

} // namespace
} // namespace qvl::test
