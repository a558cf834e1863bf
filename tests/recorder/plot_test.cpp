// The gnuplot script made from a recording: axes labelled with the channels' units, a
// second unit on the right, alarm marks, gaps where reads failed, and device texts that
// stay plain strings.
#include <gtest/gtest.h>

#include "services/recorder/plot.h"
#include "services/recorder/store.h"
#include "tests/support/process.h"

namespace qvl::rec {
namespace {

TEST(Plot, UnitsAxesAlarmsAndGapsInTheScript) {
  qvl::test::ScratchDir dir;
  std::string path = dir.file("r.db"), error;
  {
    sqlite3 *db = openForWriting(path, error);
    ASSERT_NE(db, nullptr) << error;
    SampleWriter w(db, {});
    size_t temp = w.addSeries(Series{3, 100, "30100", "Temp1", "degC"});
    size_t flow = w.addSeries(Series{3, 300, "30300", "Flow", "l/min"});
    size_t odd = w.addSeries(Series{3, 400, "30400", "", "it's`x`"});
    for (int t = 0; t < 4; ++t) {
      std::vector<Sample> tick(3);
      for (Sample &s : tick)
        s.wallMs = 1797310800000 + t * 1000;
      tick[0].series = temp;
      tick[0].value = 20 + t;
      tick[0].alarm = t == 3 ? "/Warm" : "";
      tick[1].series = flow;
      if (t == 2)
        tick[1].outcome = 105; // a gap
      else
        tick[1].value = 1.5;
      tick[2].series = odd;
      tick[2].value = 7;
      w.push(tick);
    }
    ASSERT_TRUE(w.stop());
  }
  sqlite3 *db = openForReading(path, error);
  ASSERT_NE(db, nullptr) << error;
  std::string script = plotScript(db, Filter{}, PlotFormat::kPng, dir.file("it's.png"), error);
  sqlite3_close(db);
  ASSERT_FALSE(script.empty()) << error;
  for (const char *line : {"set terminal pngcairo", "noenhanced", "set ylabel 'degC'\n", "set y2label 'l/min'\n",
                           "title '3:Temp1' axes x1y1", "title '3:Flow' axes x1y2",
                           "title '3:30400 [it''s`x`]' axes x1y1", "with points pt 9",
                           // The alarm mark at the last tick of Temp1.
                           "$a0 << EOD\n1797310803.000 23\nEOD\n",
                           // Flow's line breaks where its read failed.
                           "$s1 << EOD\n1797310800.000 1.5\n1797310801.000 1.5\n\n1797310803.000 1.5\nEOD\n"}) {
    EXPECT_NE(script.find(line), std::string::npos) << line << "\n---\n" << script;
  }
  EXPECT_NE(script.find("set output '" + dir.file("it''s.png") + "'"), std::string::npos) << script;
  EXPECT_EQ(script.find('"'), std::string::npos) << "no double-quoted strings: gnuplot would expand them";
}

} // namespace
} // namespace qvl::rec
