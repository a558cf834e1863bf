// The server's parts that need no device: thinning, metrics text, the token file,
// settings, outcome judging.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>

#include "services/web/codes.h"
#include "services/web/metrics.h"
#include "services/web/poller.h"
#include "services/web/settings.h"
#include "services/web/token.h"
#include "services/web/trends.h"
#include "tests/support/process.h"

namespace qvl::web {
namespace {

// The arguments give a window of 0 to 9999 and a bound of 100 points.
TEST(Thinner, KeepsPeaksWithinTheBound) {
  // 10000 samples of a slow sine with one spike: 100 points keep the spike and the ends.
  Thinner thin(0, 9999, 100);
  // sin(t/1000) turns slowly over the 10000 samples; only t = 4321 is 1000, far above the rest.
  for (int t = 0; t < 10000; ++t)
    thin.add(t, t == 4321 ? 1000.0 : std::sin(t / 1000.0));
  auto points = thin.finish();
  EXPECT_LE(points.size(), 100u);
  // At least half the bound is used, so the thinning does not collapse the series.
  EXPECT_GE(points.size(), 50u);
  bool spike = false;
  for (size_t i = 0; i < points.size(); ++i) {
    spike = spike || (points[i].first == 4321 && points[i].second == 1000.0);
    if (i > 0) {
      EXPECT_LT(points[i - 1].first, points[i].first) << "time order";
    }
  }
  EXPECT_TRUE(spike);
  // The earliest sample, t = 0, survives thinning.
  EXPECT_EQ(points.front().first, 0);
}

TEST(Thinner, FewSamplesPassAndOutsideIsDropped) {
  // The window 100 to 200 includes both ends, and 5 samples fit well inside a bound of 500.
  Thinner thin(100, 200, 500);
  for (int64_t t : {50, 100, 150, 200, 250})
    thin.add(t, static_cast<double>(t));
  auto points = thin.finish();
  // 50 and 250 fall outside the window, leaving 100, 150 and 200.
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0], (std::pair<int64_t, double>{100, 100}));
  EXPECT_EQ(points[2], (std::pair<int64_t, double>{200, 200}));
  // A window of many years in milliseconds does not overflow the span arithmetic.
  Thinner wide(0, INT64_MAX / 2, 10);
  wide.add(INT64_MAX / 4, 1);
  EXPECT_EQ(wide.finish().size(), 1u);
}

TEST(Metrics, LabelsAreEscapedAndSeriesUnique) {
  // A quote becomes \", a backslash \\, and a newline \n.
  EXPECT_EQ(escapeLabel("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  Counters counters;
  counters.outcome(3, 0);
  counters.outcome(3, 0);
  counters.outcome(3, 114);
  counters.routerError(3, 4);
  // The last field marks Flow stale; the two Temp1 live entries share one label set.
  std::vector<Gauge> gauges{{3, "30100", "Temp1", "deg\"C", 21.5, "live"},
                            {3, "30100", "Temp1", "deg\"C", 21.6, "live"}, // the same channel asked twice
                            {3, "30100", "Temp1", "C", 20.0, "recorded"},
                            {3, "30300", "Flow", "", 1234, "live", true}};
  std::string text = exposition(gauges, counters, 2, true);
  // A stale channel shows only as qvl_channel_stale 1, with no value line.
  EXPECT_EQ(text.find("1234"), std::string::npos) << "a stale value is no live gauge\n" << text;
  EXPECT_NE(text.find("qvl_channel_stale{device=\"3\",channel=\"30300\",name=\"Flow\",unit=\"\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("qvl_channel_stale{device=\"3\",channel=\"30100\",name=\"Temp1\",unit=\"deg\\\"C\"} 0\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("# TYPE qvl_channel_stale gauge\n"), std::string::npos);
  EXPECT_NE(text.find("qvl_channel_value{device=\"3\",channel=\"30100\",name=\"Temp1\",unit=\"deg\\\"C\","
                      "source=\"live\"} 21.5\n"),
            std::string::npos)
      << text;
  // The first of two identical label sets wins: 21.5 is kept and 21.6 dropped.
  EXPECT_EQ(text.find("21.6"), std::string::npos) << "one series per label set";
  // A different source is a separate series, and 20.0 is written as 20.
  EXPECT_NE(text.find("source=\"recorded\"} 20\n"), std::string::npos);
  EXPECT_NE(text.find("qvl_outcomes_total{device=\"3\",code=\"0\"} 2\n"), std::string::npos);
  EXPECT_NE(text.find("qvl_outcomes_total{device=\"3\",code=\"114\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("qvl_router_errors_total{device=\"3\",code=\"4\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE qvl_outcomes_total counter\n"), std::string::npos);
  // The third argument to exposition comes out as qvl_event_streams.
  EXPECT_NE(text.find("qvl_event_streams 2\n"), std::string::npos);
}

TEST(Outcome, AClientLayerFailureIsToldAsTheDashboardTellsIt) {
  using client::ClientCode;
  using client::Status;
  struct Case {
    const char *what;
    Status status;
    int outcome, routerCode;
  } cases[] = {
      {"success", Status{}, 0, 0},
      {"the device's outcome", Status::device(114), 114, 0},
      {"a failure without a code", Status::device(-1), -1, 0},
      {"the router's code", Status::router(4), -1, 4},
      {"no reply in time", Status::client(ClientCode::kNoReplyInTime), -1, kNoReply},
      {"stopped while waiting", Status::client(ClientCode::kStopped), -1, kNoReply},
      {"a reply not of the command's form", Status::client(ClientCode::kReplyShape), -1, 0},
      {"a word the line cannot take", Status::client(ClientCode::kBadWord), -1, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Outcome -1 stands for no device code; routerCode is 0 except for a router code or no reply,
    // which gives kNoReply.
    Failure f = failureOf(c.status);
    EXPECT_EQ(f.outcome, c.outcome);
    EXPECT_EQ(f.routerCode, c.routerCode);
  }
  // kNoReply belongs to the dashboard itself, while 4 is the router's code.
  EXPECT_EQ(exchangeErrorSource(kNoReply), CodeSource::Web);
  EXPECT_EQ(exchangeErrorSource(4), CodeSource::Router);
}

TEST(Token, FileOwnerOnlyHashesOnlyAndCompared) {
  qvl::test::ScratchDir dir;
  std::string path = dir.file("config/qvl/web.token"), token, error;
  // The file is made at 0600 inside a 0700 directory, as the stat checks below confirm.
  ASSERT_TRUE(createTokenFile(path, error)) << error;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.file("config/qvl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(makeToken(token));
  EXPECT_EQ(token.size(), 64u);
  // Only the sha256 of the token is written, so the clear token appears nowhere in the file.
  ASSERT_TRUE(writeTokenFile(path, {TokenEntry{"ann", Role::kOperator, sha256(token)}}, error)) << error;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.read("config/qvl/web.token").find(token), std::string::npos) << "the file holds no clear token";
  std::vector<TokenEntry> entries;
  ASSERT_EQ(readTokenFile(path, entries, error), TokenFileRead::Read) << error;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "ann");
  EXPECT_EQ(entries[0].role, Role::kOperator);
  EXPECT_EQ(findToken(entries, token), &entries[0]);
  // Only an exact match is found: one character fewer or more gives null.
  EXPECT_EQ(findToken(entries, token.substr(1)), nullptr);
  EXPECT_EQ(findToken(entries, token + "0"), nullptr);

  struct Header {
    std::string text;
    std::optional<std::string> token;
  };
  // The scheme is matched in any case and may be followed by several spaces, but it must be
  // separated from the token, and a token of only spaces is refused.
  const Header headers[] = {{"Bearer " + token, token},  {"bearer " + token, token}, {"BEARER  " + token, token},
                            {"Bearertoken" + token, {}}, {"Basic " + token, {}},     {token, {}},
                            {"Bearer ", {}},             {"Bearer    ", {}}};
  for (auto &h : headers) {
    SCOPED_TRACE(h.text);
    auto got = bearerToken(h.text);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, h.token);
  }

  chmod(path.c_str(), 0644);
  EXPECT_EQ(readTokenFile(path, entries, error), TokenFileRead::Refused) << "a file others can read is refused";
  EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
  chmod(path.c_str(), 0600);
  // Restoring the file alone is not enough: a 0755 directory also refuses it.
  chmod(dir.file("config/qvl").c_str(), 0755);
  EXPECT_EQ(readTokenFile(path, entries, error), TokenFileRead::Refused) << "so is one in a directory others enter";
  EXPECT_NE(error.find("chmod 700"), std::string::npos) << error;
  chmod(dir.file("config/qvl").c_str(), 0700);
  EXPECT_EQ(readTokenFile(dir.file("config/qvl/none"), entries, error), TokenFileRead::Absent);

  // Lines that do not read are refused with their number; an earlier version's bare
  // token reads as the owner's.
  struct Text {
    std::string text;
    bool read;
    std::string said;
  };
  // A well-formed hash: the prefix and 64 hex digits.
  std::string hash = "sha256:" + std::string(64, 'a');
  // The second line of the duplicate case is the one reported; a bare 64-character token reads, a
  // second one or a short one does not.
  const Text texts[] = {
      {"# none\n\n", true, ""},
      {"ann viewer " + hash + "\n", true, ""},
      {"ann viewer " + hash + "\nann operator " + hash + "\n", false, "line 2: the name ann is there twice"},
      {"ann boss " + hash + "\n", false, "line 1: the role"},
      {"a/b viewer " + hash + "\n", false, "line 1: the name"},
      {"ann viewer sha256:abc\n", false, "line 1: the hash"},
      {"ann viewer " + std::string(64, 'a') + "\n", false, "line 1: the hash"},
      {"# c\nann viewer\n", false, "line 2: not NAME ROLE"},
      {token + "\n", true, ""},
      {token + "\n" + token + "\n", false, "line 1"},
      {"abc\n", false, "line 1"},
  };
  for (auto &t : texts) {
    SCOPED_TRACE(t.text);
    dir.write("config/qvl/t", t.text);
    // Each file gets mode 0600, so only its text decides the result.
    chmod(dir.file("config/qvl/t").c_str(), 0600);
    // Cleared so that an accepted text leaves no earlier message behind.
    error.clear();
    EXPECT_EQ(readTokenFile(dir.file("config/qvl/t"), entries, error),
              t.read ? TokenFileRead::Read : TokenFileRead::Refused);
    EXPECT_NE(error.find(t.said), std::string::npos) << error;
  }
  dir.write("config/qvl/t", token + "\n");
  ASSERT_EQ(readTokenFile(dir.file("config/qvl/t"), entries, error), TokenFileRead::Read);
  ASSERT_EQ(entries.size(), 1u);
  // A bare token reads as the single entry "owner" with the engineer role.
  EXPECT_EQ(entries[0].name, "owner");
  EXPECT_EQ(entries[0].role, Role::kEngineer);
  EXPECT_NE(findToken(entries, token), nullptr);
}

TEST(Settings, ListenAddressesAndIniSection) {
  struct Case {
    const char *text;
    bool ok;
    const char *host;
    int port;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:8470", true, "127.0.0.1", 8470, true}, {"127.1.2.3:80", true, "127.1.2.3", 80, true},
      {"[::1]:9000", true, "::1", 9000, true},           {"0.0.0.0:8470", true, "0.0.0.0", 8470, false},
      {"192.168.1.5:1", true, "192.168.1.5", 1, false},  {"localhost:0", true, "localhost", 0, true},
      {"8471", true, "127.0.0.1", 8471, true},           {"::1:80", false, "", 0, false},
      {"host.example:80", false, "", 0, false},          {"127.0.0.1:70000", false, "", 0, false},
      {"127.0.0.1:", false, "", 0, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    // Preset so that a bare port such as "8471" is seen to give 127.0.0.1.
    std::string host = "127.0.0.1";
    int port = 8470;
    // An IPv6 address needs brackets, only localhost is accepted as a name, and a port must fit in
    // 0 to 65535, so 70000 or an empty port fails.
    ASSERT_EQ(parseListen(c.text, host, port), c.ok);
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
      EXPECT_EQ(isLoopback(host), c.loopback);
    }
  }
  Settings s;
  std::string error;
  // Only the web section is applied; Device3 and its Module0 line are ignored, and Watch3 is split
  // at commas into device 3's list.
  EXPECT_TRUE(applyIni(s, "[Device3]\nModule0=X\n[web]\nlisten=127.0.0.1:9999\nInterval=250\nWatch3=Temp1,30100\n",
                       error))
      << error;
  EXPECT_EQ(s.port, 9999);
  EXPECT_EQ(s.intervalMs, 250);
  EXPECT_EQ(s.watch[3], (std::vector<std::string>{"Temp1", "30100"}));
  Settings bad;
  // [Web] is read as the same section; "fast" and a channel list with a space make it fail.
  EXPECT_FALSE(applyIni(bad, "[Web]\nInterval=fast\nWatch3=a b\n", error));
  EXPECT_EQ(bad.intervalMs, 500) << "an unreadable value leaves the default";
  // The command line overrides the file.
  EXPECT_EQ(parseArguments(s, {"--listen", "127.0.0.1:1234", "--allow-remote"}, false, error), ParseResult::Run);
  EXPECT_EQ(s.port, 1234);
  EXPECT_TRUE(s.allowRemote);
  // --interval without a value is an error rather than a run.
  EXPECT_EQ(parseArguments(s, {"--interval"}, false, error), ParseResult::Error);
  EXPECT_EQ(parseArguments(s, {"--bogus", "1"}, false, error), ParseResult::Error);
  EXPECT_EQ(parseArguments(s, {"--version"}, false, error), ParseResult::Version);
}

} // namespace
} // namespace qvl::web
