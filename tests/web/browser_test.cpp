// The dashboard in a real browser (Debian's headless Chromium driven by playwright-core)
// against the example lab, with a recorder database whose names carry markup.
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
// holds markup.
std::string makeDatabase(const ScratchDir &dir) {
  std::string path = dir.file("records.db"), error;
  sqlite3 *h = qvl::rec::openForWriting(path, error);
  if (!h)
    return path;
  qvl::rec::SampleWriter writer(h, {});
  size_t temp = writer.addSeries({3, 100, "30100", "Temp1", "degC"});
  size_t odd = writer.addSeries({3, 101, "30101", "<script>alert(1)</script>", "<b>"});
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

TEST(Browser, DashboardShowsTheLabLiveAndSafely) {
  ScratchDir data;
  // A short stale bound, so that the silent thermometer shows stale soon.
  WebLab lab({"--interval", "250", "--db", makeDatabase(data)}, "[Web]\nStale=2000\n");
  ASSERT_TRUE(lab.ready()) << lab.error();
  pid_t sim = childNamed("qvlsim");
  std::string shots = buildPath("screenshots");
  std::filesystem::create_directories(shots);
  std::string out, err;
  int rc = run({"/usr/bin/env", "node", sourcePath("tests/web/dashboard.mjs"), lab.url(), lab.token(), shots,
                std::to_string(sim)},
               "", out, err, {std::string("QVL_WEB_NPM=") + QVL_WEB_NPM_DIR});
  if (sim > 0)
    ::kill(sim, SIGCONT); // whatever became of the script, the instruments go on
  EXPECT_EQ(rc, 0) << out << err << "\nqvlweb:\n" << lab.webLog();
  std::cout << out;
}

} // namespace
} // namespace qvl::test
