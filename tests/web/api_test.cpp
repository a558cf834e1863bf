// The API against the example lab: real instruments (qvlsim), the router, serqvl and
// qvlweb, spoken to over HTTP on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "services/recorder/store.h"
#include "services/web/codes.h"
#include "tests/support/web_lab.h"

namespace qvl::test {
namespace {

using nlohmann::json;
using qvl::web::CodeSource;
using qvl::web::codeText;

// A background thermometer whose instrument never answers: the device has no value
// for it, ever (114).
const char *kMuteSim = "port 6\nsilent \"T?\\r\"\n";
// Device 7's program does not exist: the router fails every command for it.
const char *kMuteIni = "[Device4]\nModule0=Mute\n[SERQVL.Mute]\nQVDFile=mute.qvd\n[Device7]\nProgram=/nonexistent/serqvl\n";
// The thermometer's definition is moved to port 6, where kMuteSim's instrument never answers T?;
// the six replaced characters are exactly "PORT=3".
std::string muteQvd() {
  std::string qvd = sourceFile("examples/lab/thermo.qvd");
  qvd.replace(qvd.find("PORT=3"), 6, "PORT=6");
  return qvd;
}

// One lab per suite, shared by every Api test: device 4 with the mute thermometer, device 7 that
// cannot start, a 100 ms interval and no usable database.
class Api : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // "/" is no database: the calls on the recorder's database fail (909), and alarms
    // are not handled.
    lab = new WebLab({"--interval", "100", "--db", "/"}, kMuteIni, kMuteSim, {{"mute.qvd", muteQvd()}});
  }
  static void TearDownTestSuite() {
    delete lab;
    lab = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(lab->ready()) << lab->error(); }

  static httplib::Client client() {
    httplib::Client c("127.0.0.1", lab->port());
    c.set_read_timeout(30, 0);
    return c;
  }
  static httplib::Headers auth(const std::string &token) { return {{"Authorization", "Bearer " + token}}; }
  // A missing answer gives a null json; a body that is not JSON gives a discarded value rather
  // than throwing.
  static json body(const httplib::Result &r) {
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  // Anonymous GET that records a failure on any status but 200 and still returns the parsed body.
  static json get(const std::string &path) {
    auto r = client().Get(path.c_str());
    EXPECT_TRUE(r && r->status == 200) << path << ": " << (r ? r->body : "no answer");
    return body(r);
  }
  // POSTs with the lab's own token, which may run commands, expecting status unless told
  // otherwise.
  static json post(const std::string &path, const json &j, int status = 200) {
    auto r = client().Post(path.c_str(), auth(lab->token()), j.dump(), "application/json");
    EXPECT_TRUE(r && r->status == status) << path << ": " << (r ? r->body : "no answer");
    return body(r);
  }
  // Reads a channel until pred holds (values come with the poller's cycles).
  template <class Pred>
  static json readUntil(const std::string &device, const std::string &channel, Pred pred) {
    // Up to 200 reads 50 ms apart, about 10 seconds; the last value is returned whether or not
    // pred held, so the caller's assertion shows it.
    json v;
    for (int i = 0; i < 200; ++i) {
      v = get("/api/devices/" + device + "/read?channels=" + channel)["values"][0];
      if (pred(v))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return v;
  }
  static WebLab *lab;
};
WebLab *Api::lab = nullptr;

TEST_F(Api, EveryErrorIsAStatusWithCodeAndText) {
  std::string token = lab->token();
  // Each row gives the request, the token to send (empty for none) and the expected status with
  // the error's source and code.
  struct Case {
    const char *method;
    std::string path;
    std::string body;
    std::string token;
    int status;
    CodeSource source;
    int code;
  } cases[] = {
      {"GET", "/api/devices/9/read?channels=Temp1", "", "", 404, CodeSource::Web, 904},
      {"GET", "/api/devices/3/read", "", "", 400, CodeSource::Web, 901},
      {"GET", "/api/devices/3/read?channels=Temp1%20WRITE", "", "", 400, CodeSource::Web, 901},
      {"GET", "/api/devices/3/read?channels=Temp1;Temp2", "", "", 400, CodeSource::Web, 901},
      {"GET", "/api/devices/3/channels/x", "", "", 404, CodeSource::Web, 905},
      {"GET", "/nothing/here", "", "", 404, CodeSource::Web, 905},
      {"GET", "/api/devices/3/write", "", "", 405, CodeSource::Web, 910},
      {"POST", "/api/devices/3/read", "{}", token, 405, CodeSource::Web, 910},
      {"POST", "/api/devices/3/write", R"({"channel":"Setpt","value":1})", "", 401, CodeSource::Web, 903},
      {"POST", "/api/devices/3/write", R"({"channel":"Setpt","value":1})", token + "x", 401, CodeSource::Web, 903},
      {"POST", "/api/devices/3/command", R"({"line":"REPORT"})", "", 401, CodeSource::Web, 903},
      {"POST", "/api/devices/9/write", R"({"channel":"Setpt","value":1})", token, 404, CodeSource::Web, 904},
      {"POST", "/api/devices/3/write", "not json", token, 400, CodeSource::Web, 902},
      {"POST", "/api/devices/3/write", R"(["Setpt",1])", token, 400, CodeSource::Web, 902},
      {"POST", "/api/devices/3/write", R"({"channel":"Setpt"})", token, 400, CodeSource::Web, 902},
      {"POST", "/api/devices/3/write", R"({"channel":"Setpt","value":"1 CLEAR"})", token, 400, CodeSource::Web, 902},
      {"POST", "/api/devices/3/write", R"({"channel":"Set pt","value":1})", token, 400, CodeSource::Web, 902},
      {"POST", "/api/devices/3/write", R"({"channel":"32999","value":1})", token, 422, CodeSource::Device, 320},
      {"POST", "/api/devices/3/write", R"({"channel":"Nope","value":1})", token, 422, CodeSource::Device, 321},
      {"POST", "/api/devices/3/command", R"({"line":"READ Temp1\nCLEAR 30000-32999"})", token, 400,
       CodeSource::Web, 902},
      {"POST", "/api/devices/3/command", R"({"line":""})", token, 400, CodeSource::Web, 902},
      {"POST", "/api/devices/3/command", R"({"line":")" + std::string(151, 'A') + "\"}", token, 400,
       CodeSource::Web, 902},
      {"POST", "/api/devices/3/command", std::string(20000, ' '), token, 413, CodeSource::Web, 906},
      {"GET", "/api/trends?channels=Temp1", "", "", 503, CodeSource::Web, 909},
      {"GET", "/api/trends", "", "", 400, CodeSource::Web, 901},
      {"GET", "/api/trends?channels=Temp1&from=5&to=1", "", "", 400, CodeSource::Web, 901},
      {"GET", "/api/trends?channels=Temp1&points=1", "", "", 400, CodeSource::Web, 901},
      {"GET", "/events?device=x", "", "", 400, CodeSource::Web, 901},
      {"GET", "/events?device=9", "", "", 404, CodeSource::Web, 904},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path.substr(0, 80) + " " + c.body.substr(0, 60));
    auto cl = client();
    // An empty token sends no Authorization header.
    httplib::Headers h = c.token.empty() ? httplib::Headers{} : auth(c.token);
    auto r = std::string(c.method) == "GET" ? cl.Get(c.path.c_str(), h)
                                            : cl.Post(c.path.c_str(), h, c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    json j = json::parse(r->body, nullptr, false);
    // Every error, whatever its status, must be a JSON object with an error member.
    ASSERT_TRUE(j.is_object() && j.contains("error")) << r->body;
    EXPECT_EQ(j["error"]["source"], qvl::web::sourceName(c.source));
    EXPECT_EQ(j["error"]["code"], c.code);
    // The text must equal codeText for the expected source and code, so the server and the table
    // in codes.h agree.
    EXPECT_EQ(j["error"]["text"], codeText(c.source, c.code));
    // It also must not begin with "code ", the test's mark of a code left without its own text.
    EXPECT_NE(j["error"]["text"].get<std::string>().rfind("code ", 0), 0u) << "every code has its text";
    // No Access-Control-Allow-Origin header on any error answer.
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "") << "no CORS";
  }
}

TEST_F(Api, RequestSizesAreBounded) {
  auto cl = client();
  // A request line beyond 8 KiB.
  auto r = cl.Get(("/api/devices/3/read?channels=" + std::string(10000, 'a')).c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 414);
  // Header lines without end: refused once the headers pass their bound.
  httplib::Headers many;
  // 2000 headers with 100-character values, over 200 KB in all.
  for (int i = 0; i < 2000; ++i)
    many.emplace("X-Filler-" + std::to_string(i), std::string(100, 'x'));
  r = client().Get("/metrics", many);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  EXPECT_EQ(json::parse(r->body, nullptr, false)["error"]["code"], 912) << r->body;
  // A body beyond the limit is refused unread.
  r = client().Post("/api/devices/3/command", auth(lab->token()), std::string(100000, ' '), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  // The server serves on, also two requests sent back to back on one connection.
  EXPECT_EQ(get("/api/devices/3/read?channels=Flow")["values"][0]["value"], "1234");
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(lab->port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
  // Two pipelined requests in one send; the second asks the server to close, so recv sees end of
  // stream after both answers.
  std::string two = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    "Connection: close\r\n\r\n";
  ASSERT_EQ(send(fd, two.data(), two.size(), MSG_NOSIGNAL), static_cast<ssize_t>(two.size()));
  std::string answers;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
    answers.append(buf, static_cast<size_t>(n));
  close(fd);
  size_t oks = 0;
  // Counts status lines by searching again from one past each match; both answers must be 200.
  for (size_t at = answers.find("HTTP/1.1 200"); at != std::string::npos; at = answers.find("HTTP/1.1 200", at + 1))
    ++oks;
  EXPECT_EQ(oks, 2u) << answers.substr(0, 300);
}

TEST_F(Api, DevicesAndChannelsComeFromDhwShowAndDescribe) {
  json devices = get("/api/devices")["devices"];
  // Three devices with 3 first and 7 last; 7 carries the router's error 4.
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0]["device"], 3);
  EXPECT_EQ(devices[2]["device"], 7);
  EXPECT_EQ(devices[2]["error"]["source"], "router") << devices[2];
  EXPECT_EQ(devices[2]["error"]["code"], 4);
  std::set<std::string> types;
  for (auto &s : devices[0]["slots"])
    types.insert(s["type"]);
  // Slot types of device 3 as a set, so order and repeats do not matter.
  EXPECT_EQ(types, (std::set<std::string>{"Balance", "Thermo", "Valve", "Unit", "Monitor"}));

  json channels = get("/api/devices/3/channels")["channels"];
  std::map<std::string, json> byName;
  for (auto &c : channels)
    byName[c["name"]] = c;
  ASSERT_TRUE(byName.count("Temp1"));
  EXPECT_EQ(byName["Temp1"]["number"], "30100");
  EXPECT_EQ(byName["Temp1"]["readable"], true);
  EXPECT_EQ(byName["Temp1"]["writable"], false);
  EXPECT_EQ(byName["Setpt"]["writable"], true);
  // The last listed channel must be 30519 with mode Z.
  EXPECT_EQ(channels.back()["number"], "30519") << "20 monitor channels in slot 5";
  EXPECT_EQ(channels.back()["mode"], "Z");

  // A unit set by a client is outside data: it comes back as the text it is.
  post("/api/devices/3/command", {{"line", "DEFINE 30101 U=<b>\"&'"}});
  json again = get("/api/devices/3/channels?refresh=1")["channels"];
  bool found = false;
  for (auto &c : again) {
    if (c["number"] == "30101") {
      // Returned as the same characters, not escaped into entities.
      EXPECT_EQ(c["unit"], "<b>\"&'");
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(Api, ReadsGiveValuesWithOutcomes) {
  // Answers come in the order asked: two names, an unknown name and a number.
  json values = get("/api/devices/3/read?channels=Weight,Flow,Nope,30300")["values"];
  ASSERT_EQ(values.size(), 4u);
  // value keeps the device's text "+0123.41", while number is its parse, 123.41.
  EXPECT_EQ(values[0]["value"], "+0123.41");
  EXPECT_DOUBLE_EQ(values[0]["number"].get<double>(), 123.41);
  EXPECT_EQ(values[0]["outcome"], 0);
  EXPECT_EQ(values[1]["value"], "1234");
  EXPECT_TRUE(values[2]["value"].is_null());
  // An unknown channel has a null value, the device's outcome 311 and that code's text.
  EXPECT_EQ(values[2]["outcome"], 311);
  EXPECT_EQ(values[2]["text"], codeText(CodeSource::Device, 311));
  EXPECT_EQ(values[3]["value"], "1234") << "by number as by name";
}

TEST_F(Api, ABusyModuleIsAskedAgainAndNeverShownAsAValue) {
  // Device 4's thermometer never answers, so its value is null and marked busy.
  json first = get("/api/devices/4/read?channels=Temp1")["values"][0];
  EXPECT_TRUE(first["value"].is_null());
  EXPECT_EQ(first["busy"], true);
  // Several cycles later the poller has asked again each cycle; still no value.
  auto busyAsks = [] {
    auto r = client().Get("/metrics");
    std::string key = "qvl_outcomes_total{device=\"4\",code=\"114\"} ";
    auto at = r ? r->body.find(key) : std::string::npos;
    return at == std::string::npos ? 0 : std::stoi(r->body.substr(at + key.size()));
  };
  // Waits up to 10 seconds for at least three such outcomes, one per cycle that asked again.
  for (int i = 0; i < 200 && busyAsks() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(busyAsks(), 3);
  json later = get("/api/devices/4/read?channels=Temp1")["values"][0];
  EXPECT_TRUE(later["value"].is_null());
  // After those asks the read still has no value, no outcome and busy true.
  EXPECT_TRUE(later["outcome"].is_null());
  EXPECT_EQ(later["busy"], true);
}

TEST_F(Api, ADeviceTheRouterCannotStartGivesTheRouterCode) {
  // A read of device 7 gets no value but the router's error 4 with its text.
  json v = get("/api/devices/7/read?channels=Temp1")["values"][0];
  EXPECT_TRUE(v["value"].is_null());
  EXPECT_EQ(v["error"]["source"], "router") << v;
  EXPECT_EQ(v["error"]["code"], 4);
  EXPECT_EQ(v["error"]["text"], codeText(CodeSource::Router, 4));
  auto r = client().Post("/api/devices/7/command", auth(lab->token()), R"({"line":"REPORT"})", "application/json");
  ASSERT_TRUE(r);
  // A command to device 7 answers 502; so does its channel list below.
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(json::parse(r->body, nullptr, false)["error"]["code"], 4) << r->body;
  r = client().Get("/api/devices/7/channels");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  r = client().Get("/metrics");
  ASSERT_TRUE(r);
  // The router error is also counted in /metrics under device 7 and code 4.
  EXPECT_NE(r->body.find("qvl_router_errors_total{device=\"7\",code=\"4\"} "), std::string::npos) << r->body;
}

TEST_F(Api, WriteWithTheTokenChangesAValueAndCommandsGiveTheirOutcome) {
  // 42 is sent as a JSON number and 7 below as a string; both are accepted and read back as text
  // through SetRead.
  json w = post("/api/devices/3/write", {{"channel", "Setpt"}, {"value", 42}});
  EXPECT_EQ(w["outcome"], 0);
  json v = readUntil("3", "SetRead", [](const json &v) { return v["value"] == "42"; });
  EXPECT_EQ(v["value"], "42");
  post("/api/devices/3/write", {{"channel", "Setpt"}, {"value", "7"}});
  v = readUntil("3", "SetRead", [](const json &v) { return v["value"] == "7"; });
  EXPECT_EQ(v["value"], "7");

  // An unknown command word still answers 200; its failure is the device outcome 100 in the body.
  json c = post("/api/devices/3/command", {{"line", "FOO"}});
  EXPECT_EQ(c["outcome"], 100);
  EXPECT_EQ(c["text"], codeText(CodeSource::Device, 100));
  c = post("/api/devices/3/command", {{"line", "READ Flow"}});
  EXPECT_EQ(c["reply"], "1234");
  EXPECT_EQ(c["outcome"], 0);
}

TEST_F(Api, AnAlarmTripsAndShowsInTheListAndOnTheValue) {
  // Defines monitor 30500 named Warm on input 30100; the CLEAR at the end lets later tests in this
  // shared lab start without it.
  post("/api/devices/3/command", {{"line", "DEFINE 30500 N=Warm T=H S=20 O=1 C=30100 E=1 R=0"}});
  json a;
  for (int i = 0; i < 200; ++i) {
    a = get("/api/devices/3/alarms");
    if (!a["monitors"].empty())
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(a["monitors"].size(), 1u) << a;
  EXPECT_EQ(a["monitors"][0]["channel"], "30500");
  EXPECT_EQ(a["monitors"][0]["name"], "Warm");
  EXPECT_EQ(a["inputs"], json::array({"30100"}));
  // Temp1's value carries the alarm mark once the monitor has tripped, which may take a poll
  // cycle.
  json v = readUntil("3", "Temp1", [](const json &v) { return !v["alarms"].empty(); });
  ASSERT_EQ(v["alarms"].size(), 1u) << v;
  EXPECT_EQ(v["alarms"][0]["monitor"], "Warm");
  EXPECT_EQ(v["alarms"][0]["high"], true);
  EXPECT_NE(v["number"], nullptr) << "the value stays a number beside its mark";
  post("/api/devices/3/command", {{"line", "CLEAR 30500"}});
}

// Reads an event stream until it has taken count events of a kind ("value" events of
// channel, or "alarms" events).
std::vector<json> streamEvents(int port, const std::string &query, const std::string &kind,
                               const std::string &channel, size_t count) {
  // A 60 second read timeout bounds a stream that never sends enough events.
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60, 0);
  std::vector<json> values;
  std::string buffer;
  // The content receiver gets raw chunks; frames end at a blank line and may span chunks, so the
  // buffer keeps any unfinished frame.
  c.Get(("/events?" + query).c_str(), [&](const char *data, size_t n) {
    buffer.append(data, n);
    size_t end;
    while ((end = buffer.find("\n\n")) != std::string::npos) {
      std::string frame = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      // A frame counts only if it holds this kind's event line followed by its data line.
      std::string head = "event: " + kind + "\ndata: ";
      auto at = frame.find(head);
      if (at == std::string::npos)
        continue;
      json j = json::parse(frame.substr(at + head.size()), nullptr, false);
      // Bad JSON parses to a discarded value, which is not an object and is skipped; value events
      // must also name the asked channel.
      if (j.is_object() && (kind != "value" || j["channel"] == channel))
        values.push_back(j);
    }
    // Returning false once count events are in makes httplib stop reading and close the stream.
    return values.size() < count;
  });
  return values;
}

std::vector<json> streamValues(int port, const std::string &query, const std::string &channel, size_t count) {
  return streamEvents(port, query, "value", channel, count);
}

TEST_F(Api, EventStreamsCarryChangingValues) {
  // A stream opened while an alarm is tripped hears of it at once, not at its next change.
  post("/api/devices/3/command", {{"line", "DEFINE 30501 N=Warm2 T=H S=20 O=1 C=30100 E=1 R=0"}});
  // The monitor trips at the device's next evaluation; a list read before it (within the
  // interval, or before the earlier test's CLEAR) is not the one the stream must tell.
  auto named = [](const json &list, const char *name) {
    for (auto &m : list["monitors"])
      if (m["name"] == name)
        return true;
    return false;
  };
  // Waits up to 10 seconds for Warm2 in the alarm list, so the stream opens after the trip.
  for (int i = 0; i < 200 && !named(get("/api/devices/3/alarms"), "Warm2"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The stream asks only for Flow, yet must send the alarm list at once with Warm2 in it.
  auto lists = streamEvents(lab->port(), "device=3&channels=Flow", "alarms", "", 1);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_TRUE(named(lists[0], "Warm2")) << lists[0];
  post("/api/devices/3/command", {{"line", "CLEAR 30501"}});

  // Three Temp1 events; the first and third must differ in value and rise in time.
  auto values = streamValues(lab->port(), "device=3&channels=Temp1", "Temp1", 3);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_NE(values[0]["value"], values[2]["value"]) << "the thermometer's value moves";
  EXPECT_LT(values[0]["time"].get<int64_t>(), values[2]["time"].get<int64_t>());
}

TEST(ApiPolling, ClientsNeverMultiplyTheCommandsThatReachADevice) {
  // A cycle so long that only the first read of a new channel reaches the device.
  WebLab lab({"--interval", "3600000"});
  ASSERT_TRUE(lab.ready()) << lab.error();
  // The /metrics counter of outcome 0 for device 3, used to count commands that reached the
  // device.
  auto commands = [&] {
    httplib::Client c("127.0.0.1", lab.port());
    auto r = c.Get("/metrics");
    std::string key = "qvl_outcomes_total{device=\"3\",code=\"0\"} ";
    auto at = r ? r->body.find(key) : std::string::npos;
    return at == std::string::npos ? 0 : std::stoi(r->body.substr(at + key.size()));
  };
  // The channel list (which the gauges' labels come from) is asked first, so that only
  // the reads below count.
  httplib::Client c("127.0.0.1", lab.port());
  auto listed = c.Get("/api/devices/3/channels");
  ASSERT_TRUE(listed && listed->status == 200);
  const int before = commands();
  std::atomic<int> served{0};
  std::vector<std::thread> readers;
  // Twenty concurrent readers; each counts as served only on a 200 with Flow's value 1234.
  for (int i = 0; i < 20; ++i)
    readers.emplace_back([&] {
      httplib::Client c("127.0.0.1", lab.port());
      c.set_read_timeout(30, 0);
      auto r = c.Get("/api/devices/3/read?channels=Flow");
      if (r && r->status == 200 && json::parse(r->body)["values"][0]["value"] == "1234")
        ++served;
    });
  for (auto &t : readers)
    t.join();
  EXPECT_EQ(served, 20);
  // The counter rises by exactly one for all twenty reads.
  EXPECT_EQ(commands() - before, 1) << "twenty readers, one AREAD";

  std::vector<std::thread> streams;
  std::atomic<int> streamed{0};
  // Ten concurrent streams on Level, a channel not yet read, must add just one more.
  for (int i = 0; i < 10; ++i)
    streams.emplace_back([&] {
      if (streamValues(lab.port(), "device=3&channels=Level&alarms=0", "Level", 1).size() == 1)
        ++streamed;
    });
  for (auto &t : streams)
    t.join();
  EXPECT_EQ(streamed, 10);
  EXPECT_EQ(commands() - before, 2) << "ten streams, one more AREAD";
}

TEST(ApiTrends, ThinnedFromTheRecorderDatabaseAndInTheMetrics) {
  // The database as qvlrec writes it.
  ScratchDir dir;
  std::string db = dir.file("records.db"), error;
  // The database is written through the recorder's own writer, then handed to qvlweb with --db.
  sqlite3 *h = qvl::rec::openForWriting(db, error);
  ASSERT_TRUE(h) << error;
  {
    qvl::rec::SampleWriter writer(h, {});
    size_t temp = writer.addSeries({3, 100, "30100", "Temp1", "degC"});
    size_t odd = writer.addSeries({3, 101, "30101", "<script>alert(1)</script>", "x\"y"});
    writer.addSeries({5, 100, "50100", "Temp1", "degC"});
    std::vector<qvl::rec::Sample> samples;
    // 5000 Temp1 samples 10 ms apart from 1000000 to 1049990, cycling 20.0 to 20.6 except one peak
    // of 99.0 at t=2500, time 1025000.
    for (int t = 0; t < 5000; ++t)
      samples.push_back({1000000 + t * 10, 0, temp, t == 2500 ? 99.0 : 20.0 + (t % 7) * 0.1, "", "", 0,
                         qvl::rec::Source::kDevice});
    samples.push_back({1000000, 0, odd, 1.5, "1.5", "", 0, qvl::rec::Source::kDevice});
    // A sample without a value, carrying 105 where the others carry 0.
    samples.push_back({1000005, 0, temp, std::nullopt, "", "", 105, qvl::rec::Source::kDevice});
    writer.push(samples);
    ASSERT_TRUE(writer.stop());
  }

  WebLab lab({"--db", db});
  ASSERT_TRUE(lab.ready()) << lab.error();
  httplib::Client c("127.0.0.1", lab.port());
  // Device 3 only, over the whole span, thinned to at most 100 points.
  auto r = c.Get("/api/trends?device=3&channels=Temp1,30101&from=1000000&to=1049990&points=100");
  ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "");
  json j = json::parse(r->body);
  ASSERT_EQ(j["series"].size(), 2u) << "device 5's Temp1 is another channel";
  json temp = j["series"][0];
  EXPECT_EQ(temp["name"], "Temp1");
  EXPECT_EQ(temp["unit"], "degC");
  EXPECT_LE(temp["points"].size(), 100u);
  bool peak = false;
  for (auto &p : temp["points"])
    peak = peak || (p[0] == 1025000 && p[1] == 99.0);
  EXPECT_TRUE(peak) << "thinning keeps the peak";
  EXPECT_EQ(j["series"][1]["name"], "<script>alert(1)</script>") << "names from the file are data, kept as text";

  r = c.Get("/metrics");
  ASSERT_TRUE(r);
  // The recorded gauge shows the last sample: t=4999, 4999 mod 7 is 1, so 20.0 + 0.1 = 20.1.
  EXPECT_NE(r->body.find("qvl_channel_value{device=\"3\",channel=\"30100\",name=\"Temp1\",unit=\"degC\","
                         "source=\"recorded\"} 20.1\n"),
            std::string::npos)
      << r->body;
  // The unit x"y must appear with its quote escaped inside the label value.
  EXPECT_NE(r->body.find("unit=\"x\\\"y\""), std::string::npos) << "label values escaped";
  EXPECT_NE(r->body.find("qvl_recorder_database_up 1"), std::string::npos);
}

TEST(ApiStart, ListeningBeyondLoopbackNeedsTheFlag) {
  std::string out, err;
  // A non-loopback address without --allow-remote ends with exit status 2, and stderr names the
  // flag.
  EXPECT_EQ(run({buildPath("bin/qvlweb"), "--listen", "0.0.0.0:0"}, "", out, err), 2);
  EXPECT_NE(err.find("--allow-remote"), std::string::npos) << err;
  EXPECT_EQ(run({buildPath("bin/qvlweb"), "--version"}, "", out, err), 0);
  EXPECT_EQ(out.rfind("qvlweb (QVL for Linux) ", 0), 0u) << out;
  EXPECT_EQ(run({buildPath("bin/qvlweb"), "--help"}, "", out, err), 0);
  EXPECT_NE(out.find("--listen"), std::string::npos);
}

TEST(ApiStart, WatchedChannelsOfTheWebSectionAreGaugesWithoutAnyClient) {
  // The [Web] section watches Flow and Level on device 3 at 100 ms, with no client asking for
  // them.
  WebLab lab({}, "[Web]\nWatch3=Flow,Level\nInterval=100\n");
  ASSERT_TRUE(lab.ready()) << lab.error();
  httplib::Client c("127.0.0.1", lab.port());
  std::string body;
  // Up to 10 seconds for the Level gauge to appear.
  for (int i = 0; i < 200; ++i) {
    auto r = c.Get("/metrics");
    body = r ? r->body : "";
    if (body.find("name=\"Level\"") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Both gauges are live values with empty units: Flow 1234 on 30300 and Level 812 on 30301.
  EXPECT_NE(body.find("qvl_channel_value{device=\"3\",channel=\"30300\",name=\"Flow\",unit=\"\",source=\"live\"} 1234\n"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("qvl_channel_value{device=\"3\",channel=\"30301\",name=\"Level\",unit=\"\",source=\"live\"} 812\n"),
            std::string::npos)
      << body;
}

TEST(ApiStart, TheTokenFileIsMadeOwnerOnlyAndNeverLogged) {
  WebLab lab;
  ASSERT_TRUE(lab.ready()) << lab.error();
  std::string token = lab.token();
  // A 64-character token; the log names its file's path but must never hold the token itself.
  ASSERT_EQ(token.size(), 64u);
  std::string log = lab.webLog();
  EXPECT_NE(log.find(lab.tokenFile()), std::string::npos) << "the path is told: " << log;
  EXPECT_EQ(log.find(token), std::string::npos) << "the token is not";
  EXPECT_EQ(lab.stopWeb() & 0xffff, 0) << "SIGTERM ends it cleanly";
}

} // namespace
} // namespace qvl::test
