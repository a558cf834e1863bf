// Alarm handling through the API against the example lab: a monitor tripped on demand,
// acknowledged and shelved by an operator, refused to a viewer, with every change in the
// journal and every action in the audit trail; and the overview of the lab's devices.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "services/alarms/alarm_book.h"
#include "tests/support/web_lab.h"

namespace qvl::test {
namespace {

using nlohmann::json;

// Device 7's program does not exist: the router fails every command for it.
const char *kDownIni = "[Device7]\nProgram=/nonexistent/serqvl\n[Alarms]\nMaxShelveMinutes=10\n";

// Temp1 reads about 21: a high alarm at 20 trips, and clears once its reset level is
// above the value.
const char *kTrip = "DEFINE 30502 N=Hot T=H S=20 O=1 C=30100 E=1 R=0";
// Sent at the end of each test so the shared lab's monitor 30502 no longer holds the alarm tripped
// for the next test.
const char *kClear = "DEFINE 30502 S=1000 O=999";

// All tests share one lab with a 100 ms poll interval, so alarm state carries from one test to the
// next; each test sends kTrip first and kClear before it ends.
class Alarms : public ::testing::Test {
protected:
  // Built once per suite; device 7 and MaxShelveMinutes=10 come from kDownIni.
  static void SetUpTestSuite() { lab = new WebLab({"--interval", "100"}, kDownIni); }
  static void TearDownTestSuite() {
    delete lab;
    lab = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(lab->ready()) << lab->error(); }

  // A fresh client per call; the token becomes a Bearer header only when non-empty, and GET
  // ignores body.
  static httplib::Result call(const std::string &method, const std::string &path, const std::string &token,
                              const json &body = nullptr) {
    httplib::Client c("127.0.0.1", lab->port());
    c.set_read_timeout(30, 0);
    httplib::Headers h;
    if (!token.empty())
      h.emplace("Authorization", "Bearer " + token);
    // A POST without a body sends the dump of the null default, the text null.
    return method == "GET" ? c.Get(path.c_str(), h) : c.Post(path.c_str(), h, body.dump(), "application/json");
  }
  // Records a failure for a missing answer or any status but 200, yet still parses what came, so
  // callers get a discarded or error body rather than a crash.
  static json ok(const httplib::Result &r) {
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  static void command(const std::string &line) {
    json c = ok(call("POST", "/api/devices/3/command", lab->token(), {{"line", line}}));
    // Any outcome but 0 stops the test here.
    ASSERT_EQ(c["outcome"], 0) << line << ": " << c;
  }
  // The alarm Hot of device 3 once pred holds for it (the pollers tell the book each
  // cycle), or the last seen.
  template <class Pred> static json hotUntil(Pred pred) {
    // Up to 600 polls 50 ms apart, about 30 seconds, of device 3's alarms in all states, asked
    // anonymously; if pred never holds, the last Hot seen, or null, goes back for the caller's
    // assertions to report.
    json last;
    for (int i = 0; i < 600; ++i) {
      json list = ok(call("GET", "/api/alarms?device=3&all=1", ""));
      for (auto &a : list["alarms"])
        if (a["name"] == "Hot")
          last = a;
      if (!last.is_null() && pred(last))
        return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return last;
  }
  static json hotIn(const char *state) {
    return hotUntil([state](const json &a) { return a["state"] == state; });
  }
  // device is always 3, and alarm defaults to Hot unless the body names one; a wrong status is
  // recorded but the parsed body is still returned.
  static json act(const char *action, const std::string &token, json body, int status) {
    body["device"] = 3;
    body["alarm"] = body.value("alarm", "Hot");
    auto r = call("POST", std::string("/api/alarms/") + action, token, body);
    EXPECT_TRUE(r && r->status == status) << action << " " << body << ": " << (r ? r->body : "no answer");
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  static std::string nameOf(const std::string &token) {
    // The name the server gives a token, which acknowledgements and journal rows must carry.
    return ok(call("GET", "/api/whoami", token))["name"].get<std::string>();
  }
  // Journal rows of Hot, oldest first.
  static std::vector<json> journal() {
    json rows = ok(call("GET", "/api/alarms/journal?device=3&alarm=Hot", ""))["rows"];
    // Reversed, since the server lists rows newest first.
    return std::vector<json>(rows.rbegin(), rows.rend());
  }
  static WebLab *lab;
};
WebLab *Alarms::lab = nullptr;

TEST_F(Alarms, TripAcknowledgeAndClearAreJournalledAndAudited) {
  std::string operatorToken = lab->tokenFor("operator"), viewer = lab->tokenFor("viewer");
  command(kTrip);
  json hot = hotIn("unacknowledged");
  ASSERT_EQ(hot["state"], "unacknowledged") << hot;
  EXPECT_EQ(hot["active"], true);
  EXPECT_EQ(hot["monitor"], "30502");
  EXPECT_EQ(hot["input"], "30100");
  EXPECT_EQ(hot["kind"], "high");
  EXPECT_EQ(hot["limit"], 20.0);
  EXPECT_TRUE(hot["value"].is_number()) << hot;

  // A viewer may look but not act; the refusal names the role wanted.
  auto refused = call("POST", "/api/alarms/acknowledge", viewer, {{"device", 3}, {"alarm", "Hot"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_NE(refused->body.find("operator"), std::string::npos) << refused->body;

  // The comment holds a quote and a newline; it is refused with status 400 and code 902, and the
  // alarm stays unacknowledged.
  json done = act("acknowledge", operatorToken, {{"comment", "seen \"it\"\nfrom the hall"}}, 400);
  EXPECT_EQ(done["error"]["code"], 902) << "a comment holds no control characters";
  done = act("acknowledge", operatorToken, {{"comment", "seen from the hall"}}, 200);
  EXPECT_EQ(done["alarm"]["state"], "acknowledged");
  EXPECT_EQ(done["alarm"]["user"], nameOf(operatorToken));
  // A repeat acknowledgement is a 409 with code 917, as is acknowledging an alarm that has already
  // cleared.
  EXPECT_EQ(act("acknowledge", operatorToken, {}, 409)["error"]["code"], 917) << "already acknowledged";

  command(kClear);
  EXPECT_EQ(hotIn("normal")["active"], false);
  EXPECT_EQ(act("acknowledge", operatorToken, {}, 409)["error"]["code"], 917) << "nothing to acknowledge";
  // An unknown alarm name is 404 with code 916.
  EXPECT_EQ(act("acknowledge", operatorToken, {{"alarm", "Nothing"}}, 404)["error"]["code"], 916);

  std::vector<std::tuple<std::string, std::string, std::string>> seen;
  for (auto &row : journal())
    seen.emplace_back(row["event"], row["from"], row["to"]);
  // Only the three state changes appear: refused and conflicting acknowledgements leave no journal
  // row.
  std::vector<std::tuple<std::string, std::string, std::string>> expected = {
      {"trip", "normal", "unacknowledged"},
      {"acknowledge", "unacknowledged", "acknowledged"},
      {"clear", "acknowledged", "normal"}};
  EXPECT_EQ(seen, expected);
  auto rows = journal();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1]["user"], nameOf(operatorToken));
  EXPECT_EQ(rows[1]["comment"], "seen from the hall");
  EXPECT_TRUE(rows[0]["value"].is_number());

  // The audit trail holds the commands that tripped and cleared it and the
  // acknowledgements, refused ones too; only an engineer reads it.
  EXPECT_EQ(call("GET", "/api/audit", operatorToken)->status, 403);
  json audit = ok(call("GET", "/api/audit?device=3", lab->token()))["entries"];
  std::vector<std::string> actions;
  // Walked in reverse so entries come oldest first; only lines naming Hot or 30502 are kept, and
  // any non-null outcome is written as 0, a null one as '-'.
  for (auto it = audit.rbegin(); it != audit.rend(); ++it)
    if ((*it)["line"].get<std::string>().find("Hot") != std::string::npos ||
        (*it)["line"].get<std::string>().find("30502") != std::string::npos)
      actions.push_back((*it)["action"].get<std::string>() + ":" + ((*it)["outcome"].is_null() ? "-" : "0"));
  // In order: the trip, the accepted acknowledgement, the repeat refused with 409, the clear, and
  // the 409 after the clear.
  EXPECT_EQ(actions,
            (std::vector<std::string>{"command:0", "acknowledge:0", "acknowledge:-", "command:0", "acknowledge:-"}))
      << audit;
  EXPECT_NE(lab->webLog().find("action=\"acknowledge\""), std::string::npos) << "each entry also goes to stderr";
}

TEST_F(Alarms, AShelvedAlarmComesBackByItself) {
  std::string operatorToken = lab->tokenFor("operator");
  command(kTrip);
  hotUntil([](const json &a) { return a["active"] == true && a["state"] != "shelved"; });
  // 11 minutes is over MaxShelveMinutes=10 and 0 is refused too; both are 400 with code 902.
  EXPECT_EQ(act("shelve", operatorToken, {{"minutes", 11}}, 400)["error"]["code"], 902) << "beyond MaxShelveMinutes";
  EXPECT_EQ(act("shelve", operatorToken, {{"minutes", 0}}, 400)["error"]["code"], 902);
  // 0.05 minutes is 3 seconds, short enough to see the shelf expire within hotUntil's 30 second
  // wait.
  json shelved = act("shelve", operatorToken, {{"minutes", 0.05}, {"comment", "sensor swap"}}, 200)["alarm"];
  EXPECT_EQ(shelved["state"], "shelved");
  EXPECT_TRUE(shelved["shelvedUntil"].is_number());
  // Three seconds later it is back, still tripped, and wants acknowledging again.
  json back = hotUntil([](const json &a) { return a["state"] != "shelved"; });
  EXPECT_EQ(back["state"], "unacknowledged") << back;
  auto rows = journal();
  ASSERT_GE(rows.size(), 2u);
  // The last two journal rows are the shelve with its comment, then the expiry that puts the
  // still-tripped alarm back to unacknowledged.
  EXPECT_EQ(rows[rows.size() - 2]["event"], "shelve");
  EXPECT_EQ(rows[rows.size() - 2]["comment"], "sensor swap");
  EXPECT_EQ(rows.back()["event"], "expire");
  EXPECT_EQ(rows.back()["to"], "unacknowledged");

  // A manual unshelve before the 5 minutes pass also returns the alarm to unacknowledged.
  act("shelve", operatorToken, {{"minutes", 5}}, 200);
  EXPECT_EQ(act("unshelve", operatorToken, {}, 200)["alarm"]["state"], "unacknowledged");
  command(kClear);
  // After the clear, the still unacknowledged alarm is waited for in the state returned.
  hotIn("returned");
}

TEST_F(Alarms, TheOverviewTellsEachDevice) {
  command(kTrip);
  hotUntil([](const json &a) { return a["active"] == true; });
  json d3, d7;
  // Up to 600 polls 50 ms apart, until device 3 is online with at least one watched channel and
  // device 7 is offline.
  for (int i = 0; i < 600 && !(d3.contains("online") && d3["online"] == true && d7.contains("online") &&
                               d7["online"] == false && d3["watched"].get<int>() > 0);
       ++i) {
    json o = ok(call("GET", "/api/overview", ""));
    EXPECT_EQ(o["router"], true);
    for (auto &d : o["devices"])
      (d["device"] == 3 ? d3 : d7) = d;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(d3["online"], true) << d3;
  EXPECT_TRUE(d3["error"].is_null());
  EXPECT_GT(d3["channels"].get<int>(), 0);
  // The alarm tripped above must count as unacknowledged or acknowledged, whichever state it has
  // reached.
  EXPECT_GE(d3["alarms"]["unacknowledged"].get<int>() + d3["alarms"]["acknowledged"].get<int>(), 1) << d3;
  EXPECT_EQ(d7["online"], false) << d7;
  // Device 7's failure is reported with the router as its source.
  EXPECT_EQ(d7["error"]["source"], "router") << d7;
  command(kClear);
}

} // namespace
} // namespace qvl::test
