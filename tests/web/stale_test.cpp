// Stale values on the dashboard: the judgement on the poller's clock, the bounds of
// [Web], and the lab's thermometer falling silent and answering again, seen through
// the API and an event stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "services/web/stale_watch.h"
#include "services/web/staleness_config.h"
#include "tests/support/web_lab.h"
#include "tests/web/lab_silence.h"

namespace qvl::test {
namespace {

using nlohmann::json;
using qvl::web::StaleWatch;

TEST(StaleWatch, AValueIsLiveWithinItsBoundOnly) {
  struct Case {
    const char *what;
    std::optional<int64_t> good; // steady ms of the last good read
    int64_t now;
    bool stale;
  } cases[] = {
      {"never read good", std::nullopt, 5000, true},
      {"just read", 5000, 5000, false},
      {"at its bound", 5000, 6000, false},
      {"past its bound", 5000, 6001, true},
      {"long past", 5000, 60000, true},
      {"read at the clock's start", 0, 1000, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    StaleWatch w;
    w.setBound("Temp1", 1000);
    if (c.good)
      w.good("Temp1", *c.good);
    EXPECT_EQ(w.stale("Temp1", c.now), c.stale);
  }
  StaleWatch w;
  EXPECT_TRUE(w.stale("Unknown", 0)) << "a channel never kept";
}

TEST(StaleWatch, TellsEachTurnOnceAndKnowsWhenTheNextIsDue) {
  StaleWatch w;
  w.setBound("A", 1000);
  w.setBound("B", 3000);
  EXPECT_TRUE(w.judge(0).empty()) << "never read good: stale, as its clients know";
  EXPECT_FALSE(w.nextTurn());

  w.good("A", 100);
  EXPECT_TRUE(w.told("A", false)) << "told live after being stale";
  EXPECT_FALSE(w.told("A", false)) << "told the same mark again";
  EXPECT_EQ(w.nextTurn(), 1101);
  EXPECT_TRUE(w.judge(1100).empty());
  auto turned = w.judge(1101);
  ASSERT_EQ(turned.size(), 1u);
  EXPECT_EQ(turned[0], std::make_pair(std::string("A"), true));
  EXPECT_TRUE(w.judge(1200).empty()) << "a turn is told once";
  EXPECT_FALSE(w.nextTurn()) << "nothing live";

  // Live again, both; the sooner bound is the next turn, and a good read moves it.
  w.good("A", 1300);
  w.told("A", false);
  w.good("B", 1200);
  w.told("B", false);
  EXPECT_EQ(w.nextTurn(), 2301);
  w.good("A", 2000);
  EXPECT_EQ(w.nextTurn(), 3001);
  turned = w.judge(4201);
  ASSERT_EQ(turned.size(), 2u);
  EXPECT_TRUE(turned[0].second && turned[1].second);

  // Live without being told (a read the poller has not published yet): judge tells it.
  w.good("B", 5000);
  turned = w.judge(5000);
  ASSERT_EQ(turned.size(), 1u);
  EXPECT_EQ(turned[0], std::make_pair(std::string("B"), false));

  // A bound that changes (the channel list named the channel) holds at once.
  w.setBound("B", 100);
  turned = w.judge(5101);
  ASSERT_EQ(turned.size(), 1u);
  EXPECT_EQ(turned[0], std::make_pair(std::string("B"), true));

  w.forget("B");
  EXPECT_TRUE(w.stale("B", 5101));
  EXPECT_TRUE(w.judge(9000).empty());
}

TEST(StaleBoundsOfWeb, ReadFromTheWebSectionOnly) {
  ScratchDir dir;
  struct Case {
    const char *what;
    std::string ini;
    bool reads;
    int64_t temp1, flow; // device 3's bounds at a 500 ms poll
  } cases[] = {
      {"defaults", "[Web]\nInterval=500\n", true, 10000, 10000},
      {"another section's bound", "[Recorder]\nStale=1000\n[Web]\n", true, 10000, 10000},
      {"service-wide", "[Web]\nStale=1000\n", true, 1000, 1000},
      {"one channel", "[Web]\nStale=1000\nStale3=temp1:250\n", true, 250, 1000},
      {"not a time", "[Web]\nStale=soon\n", false, 0, 0},
      {"not a list", "[Web]\nStale3=Temp1\n", false, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    dir.write("QVL.INI", c.ini);
    std::string error;
    auto bounds = qvl::web::readWebStaleBounds(dir.file("QVL.INI"), error);
    ASSERT_EQ(bounds.has_value(), c.reads) << error;
    if (!bounds) {
      EXPECT_NE(error.find("Stale"), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(bounds->boundMs(3, "Temp1", 500), c.temp1);
    EXPECT_EQ(bounds->boundMs(3, "Flow", 500), c.flow);
  }
}

// The value events of one channel of an event stream, taken in the background.
class ValueStream {
public:
  ValueStream(int port, const std::string &query, const std::string &channel) : client_("127.0.0.1", port) {
    client_.set_read_timeout(60, 0);
    thread_ = std::thread([this, query, channel] {
      std::string buffer;
      client_.Get(("/events?" + query).c_str(), [&](const char *data, size_t n) {
        buffer.append(data, n);
        size_t end;
        while ((end = buffer.find("\n\n")) != std::string::npos) {
          std::string frame = buffer.substr(0, end);
          buffer.erase(0, end + 2);
          const std::string head = "event: value\ndata: ";
          auto at = frame.find(head);
          if (at == std::string::npos)
            continue;
          json j = json::parse(frame.substr(at + head.size()), nullptr, false);
          if (!j.is_object() || j["channel"] != channel)
            continue;
          std::lock_guard lock(mutex_);
          events_.push_back(j);
          arrived_.notify_all();
        }
        return !stopping_;
      });
    });
  }
  ~ValueStream() {
    stopping_ = true;
    client_.stop();
    thread_.join();
  }

  size_t size() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  // The first event at or after index from for which pred holds, waiting up to 60 s;
  // its index, or -1.
  int waitFor(size_t from, const std::function<bool(const json &)> &pred) {
    std::unique_lock lock(mutex_);
    int found = -1;
    arrived_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (size_t i = from; i < events_.size(); ++i)
        if (pred(events_[i])) {
          found = static_cast<int>(i);
          return true;
        }
      return false;
    });
    return found;
  }
  // The index of the newest event once pred holds for it, waiting up to 60 s; or -1.
  int waitForNewest(const std::function<bool(const json &)> &pred) {
    std::unique_lock lock(mutex_);
    bool held = arrived_.wait_for(lock, std::chrono::seconds(60), [&] { return !events_.empty() && pred(events_.back()); });
    return held ? static_cast<int>(events_.size()) - 1 : -1;
  }
  json at(int index) {
    std::lock_guard lock(mutex_);
    return events_.at(static_cast<size_t>(index));
  }

private:
  httplib::Client client_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<json> events_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

json readValue(int port, const std::string &channel) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(30, 0);
  auto r = c.Get(("/api/devices/3/read?channels=" + channel).c_str());
  EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  return r ? json::parse(r->body, nullptr, false)["values"][0] : json();
}

// The channel's value as the API gives it, once pred holds (read again up to 60 s).
json readUntil(int port, const std::string &channel, const std::function<bool(const json &)> &pred) {
  json v;
  for (int i = 0; i < 600; ++i) {
    v = readValue(port, channel);
    if (pred(v))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return v;
}

bool live(const json &v) { return v["stale"] == false && v["good"].is_number() && v["value"].is_string(); }

// With a bound of ten poll intervals a slow cycle on a busy machine may turn the value
// stale and live again before or after the instrument falls silent; the test therefore
// waits on what the device says (busy: its exchange gets no answer) and on the newest
// event of the stream, never on the first stale event nor on one that carries the busy
// mark (the value may pass its bound before the first busy read, and busy reads publish
// nothing).
TEST(StaleLab, ASilentInstrumentsValueTurnsStaleOnTheClockAndLiveWhenItAnswers) {
  // A long bound for the service (--stale, over the short one of [Web]) and a short one
  // for the thermometer by name, while the page watches it by number: the short bound
  // holds through the channel list.
  WebLab lab({"--interval", "100", "--stale", "600000"}, "[Web]\nStale=1000\nStale3=Temp1:1000\n");
  ASSERT_TRUE(lab.ready()) << lab.error();
  httplib::Client c("127.0.0.1", lab.port());
  c.set_read_timeout(60, 0);
  auto list = c.Get("/api/devices/3/channels");
  ASSERT_TRUE(list && list->status == 200);

  ValueStream stream(lab.port(), "device=3&channels=30100&alarms=0", "30100");
  ASSERT_GE(stream.waitFor(0, live), 0) << lab.webLog();
  EXPECT_TRUE(live(readUntil(lab.port(), "30100", live)));
  EXPECT_TRUE(live(readUntil(lab.port(), "Flow", live)));

  Silence silence(childNamed("qvlsim"));
  // The device gives its last value for a while (the module's persistence), then
  // answers busy: from then on no read refreshes the value, and the poller's clock
  // tells the stream once it passed its bound.
  json read = readUntil(lab.port(), "30100", [](const json &v) { return v["busy"] == true && v["stale"] == true; });
  ASSERT_EQ(read["busy"], true) << "the device never answered busy\n" << read << lab.webLog();
  EXPECT_EQ(read["stale"], true) << read;
  int turned = stream.waitForNewest([](const json &v) { return v["stale"] == true; });
  ASSERT_GE(turned, 0) << "no event told that the value went stale\n" << lab.webLog();
  json stale = stream.at(turned);
  ASSERT_TRUE(stale["good"].is_number()) << stale;
  // Reads that give no value never refresh the time of the last good one: the stream's
  // event and the API tell the same, and keep the last value, marked stale.
  EXPECT_EQ(read["good"], stale["good"]) << read << " " << stale;
  EXPECT_EQ(read["value"], stale["value"]) << read << " " << stale;
  EXPECT_TRUE(stale["value"].is_string()) << stale;
  json later = readValue(lab.port(), "30100");
  EXPECT_EQ(later["stale"], true) << later;
  EXPECT_EQ(later["good"], stale["good"]) << later;
  // Nor does /metrics give it as the present value.
  auto metrics = c.Get("/metrics");
  ASSERT_TRUE(metrics && metrics->status == 200);
  EXPECT_EQ(metrics->body.find("qvl_channel_value{device=\"3\",channel=\"30100\""), std::string::npos) << metrics->body;
  size_t at = metrics->body.find("qvl_channel_stale{device=\"3\",channel=\"30100\",name=\"Temp1\"");
  ASSERT_NE(at, std::string::npos) << metrics->body;
  std::string line = metrics->body.substr(at, metrics->body.find('\n', at) - at);
  EXPECT_EQ(line.substr(line.size() - 2), " 1") << line;
  // The flow meter, silent as well, keeps the service's bound of the flag: well past
  // the [Web] section's second without a good read, it is not stale.
  auto wallMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  json flow = readUntil(lab.port(), "Flow", [&](const json &v) {
    return v["good"].is_number() && wallMs() - v["good"].get<int64_t>() > 3000;
  });
  ASSERT_TRUE(flow["good"].is_number()) << flow;
  ASSERT_GT(wallMs() - flow["good"].get<int64_t>(), 3000) << "the flow meter still gave values\n" << flow;
  EXPECT_EQ(flow["stale"], false) << flow;

  silence.end();
  int back = stream.waitFor(static_cast<size_t>(turned) + 1, live);
  ASSERT_GE(back, 0) << "the value did not come back\n" << lab.webLog();
  EXPECT_GT(stream.at(back)["good"].get<int64_t>(), stale["good"].get<int64_t>());
  json again = readUntil(lab.port(), "30100", live);
  EXPECT_TRUE(live(again)) << again;
}

} // namespace
} // namespace qvl::test
