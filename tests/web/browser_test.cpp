// The dashboard in a real browser (Debian's headless Chromium driven by playwright-core)
// against the example lab. Each flow is a script of its own (tests/web/*.mjs) that
// prints its checks and the times it measured; a test fails with what the script said.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "services/recorder/store.h"
#include "tests/support/web_lab.h"
#include "tests/web/lab_silence.h"

namespace qvl::test {
namespace {

// Two recorded series of the last minutes, written as qvlrec writes them; 30101's name
// holds markup, a quote and a comma.
std::string makeDatabase(const ScratchDir &dir) {
  std::string path = dir.file("records.db"), error;
  sqlite3 *h = qvl::rec::openForWriting(path, error);
  if (!h)
    return path;
  qvl::rec::SampleWriter writer(h, {});
  size_t temp = writer.addSeries({3, 100, "30100", "Temp1", "degC"});
  size_t odd = writer.addSeries({3, 101, "30101", "<script>alert(\"x, y\")</script>", "<b>"});
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::vector<qvl::rec::Sample> samples;
  for (int i = 0; i < 600; ++i) {
    int64_t t = now - (600 - i) * 1000;
    samples.push_back({t, 0, temp, 21 + (i % 60) / 30.0, "", "", 0, qvl::rec::Source::kDevice});
    samples.push_back({t, 0, odd, 18 + (i % 20) / 10.0, "", "", 0, qvl::rec::Source::kDevice});
  }
  writer.push(samples);
  writer.stop();
  return path;
}

std::string screenshots() {
  std::string shots = buildPath("screenshots");
  std::filesystem::create_directories(shots);
  return shots;
}

// Runs tests/web/SCRIPT with node; its exit code, its output printed.
int runScript(const std::string &script, std::vector<std::string> args, std::string &out) {
  std::vector<std::string> argv{"/usr/bin/env", "node", sourcePath("tests/web/" + script)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string err;
  int rc = run(argv, "", out, err, {std::string("QVL_WEB_NPM=") + QVL_WEB_NPM_DIR});
  out += err;
  std::cout << out;
  return rc;
}

constexpr int kStaleMs = 2000;

// Values, writes, roles, disabled channels, trends and their CSV, markup as text, stale
// values, and the layout at 1400, 400 and 360 px.
TEST(Browser, DashboardShowsTheLabLiveAndSafely) {
  ScratchDir data;
  // A short stale bound, so that the silent thermometer shows stale soon.
  WebLab lab({"--interval", "250", "--db", makeDatabase(data)}, "[Web]\nStale=" + std::to_string(kStaleMs) + "\n");
  ASSERT_TRUE(lab.ready()) << lab.error();
  pid_t sim = childNamed("qvlsim");
  std::string out;
  int rc = runScript("dashboard.mjs", {lab.url(), lab.token(), screenshots(), std::to_string(sim), std::to_string(kStaleMs)}, out);
  if (sim > 0)
    ::kill(sim, SIGCONT); // whatever became of the script, the instruments go on
  EXPECT_EQ(rc, 0) << "\nqvlweb:\n" << lab.webLog();
}

// A second device whose program cannot start: offline on the overview, with a banner,
// and its view never live; then the router stopped: the router's banner.
TEST(Browser, OverviewAndStatusTellDevicesAndTheRouterDown) {
  WebLab lab({"--interval", "250"}, "[Device7]\nProgram=/nonexistent/serqvl\n[Web]\nStale=" + std::to_string(kStaleMs) + "\n");
  ASSERT_TRUE(lab.ready()) << lab.error();
  std::string out;
  int rc = runScript("overview.mjs", {lab.url(), screenshots(), "7", std::to_string(lab.router().pid())}, out);
  EXPECT_EQ(rc, 0) << "\nqvlweb:\n" << lab.webLog();
}

// Acknowledging, shelving (also until the time is up), unshelving and the journal, by
// an operator; a viewer refused. The alarm is tripped and cleared through the Modbus
// unit's set point.
TEST(Browser, AlarmPanelActsAndJournals) {
  ScratchDir data;
  WebLab lab({"--interval", "250", "--db", makeDatabase(data)});
  ASSERT_TRUE(lab.ready()) << lab.error();
  std::string operatorToken = lab.tokenFor("operator"), viewerToken = lab.tokenFor("viewer");
  ASSERT_FALSE(operatorToken.empty() || viewerToken.empty()) << lab.error();
  std::string out;
  int rc = runScript("alarms.mjs", {lab.url(), screenshots(), lab.token(), operatorToken, viewerToken}, out);
  EXPECT_EQ(rc, 0) << "\nqvlweb:\n" << lab.webLog();
}

} // namespace
} // namespace qvl::test
