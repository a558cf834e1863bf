// qvlrec as users run it: recording the lab's instruments through the real router, the
// CSV, plots and summaries made from it, the device's reply forms and reply limit, and
// a router killed in the middle of a recording.
#include <gtest/gtest.h>

#include <png.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <set>
#include <sstream>

#include "services/recorder/store.h"
#include "tests/recorder/db_query.h"
#include "tests/recorder/recorder_lab.h"
#include "tests/recorder/small_disk.h"
#include "tests/support/instruments.h"
#include "tests/support/process.h"

namespace qvl::test {
namespace {

using rec::test::count;
using rec::test::openDb;
using rec::test::waitForCount;
using rec::test::text;

struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

Image readPng(const std::string &path) {
  Image image;
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str()))
    return image;
  png.format = PNG_FORMAT_RGBA;
  image.rgba.resize(PNG_IMAGE_SIZE(png));
  if (png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) {
    image.width = static_cast<int>(png.width);
    image.height = static_cast<int>(png.height);
  }
  png_image_free(&png);
  return image;
}

// Columns of the image holding a pixel of the colour (within a small tolerance).
std::set<int> columnsOf(const Image &image, uint32_t rgb) {
  std::set<int> columns;
  int r = rgb >> 16, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const uint8_t *p = &image.rgba[(static_cast<size_t>(y) * image.width + x) * 4];
      if (std::abs(p[0] - r) < 12 && std::abs(p[1] - g) < 12 && std::abs(p[2] - b) < 12)
        columns.insert(x);
    }
  return columns;
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);)
    out.push_back(line);
  return out;
}

// Rows of ticks that were taken: a busy machine may make the recorder miss a tick, which
// is then a row of its own for each channel (recorder code 4) and no read.
#define TAKEN " AND NOT (source='recorder' AND outcome=4)"

size_t fields(const std::string &line) { return static_cast<size_t>(std::count(line.begin(), line.end(), ',')) + 1; }

TEST(Recorder, RecordsTheLabWithTheSilentInstrumentsFailuresAndMakesCsvPlotsAndStats) {
  Lab lab;
  RouterFixture router(lab.ini);
  // The thermometer is polled in the background: its first values come whenever a busy
  // machine lets them, so the recording starts once it has them.
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ask(router.socket(), 3, "AREAD Temp1").find("failed") != std::string::npos &&
         std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ScratchDir out;
  std::string db = out.file("lab.db"), o, e;
  ASSERT_EQ(qvlrec({"record", "--db", db, "--every", "0.2", "--for", "2s", "3:Weight,Temp1,Temp2,Flow,Level"}, o, e), 0)
      << e;
  EXPECT_EQ(o, "");
  EXPECT_EQ(e, "") << "without a terminal it stays quiet";
  sqlite3 *d = openDb(db);
  ASSERT_NE(d, nullptr);
  int64_t ticks = count(d, "SELECT count(DISTINCT t_ms) FROM sample");
  EXPECT_GE(ticks, 5);
  // Every channel has a row at every tick, read or not.
  EXPECT_EQ(count(d, "SELECT count(*) FROM (SELECT t_ms FROM sample GROUP BY t_ms HAVING count(*) = 5)"), ticks);
  EXPECT_EQ(text(d, "SELECT group_concat(name||'='||channel, ' ') FROM (SELECT * FROM series ORDER BY channel)"),
            "Weight=0 Temp1=100 Temp2=101 Flow=300 Level=301");
  // The silent balance: each read failed in the exchange (105), none shows a value.
  EXPECT_EQ(text(d, "SELECT group_concat(DISTINCT outcome||' '||source) FROM samples WHERE name='Weight'" TAKEN), "105 device");
  EXPECT_EQ(count(d, "SELECT count(*) FROM samples WHERE name='Weight' AND (value IS NOT NULL OR text IS NOT NULL)"), 0);
  EXPECT_EQ(count(d, "SELECT count(*) FROM samples WHERE name IN ('Flow','Level') AND outcome <> 0" TAKEN), 0);
  EXPECT_EQ(text(d, "SELECT group_concat(DISTINCT value) FROM samples WHERE name='Flow'"), "1234.0");
  EXPECT_EQ(text(d, "SELECT group_concat(DISTINCT value) FROM samples WHERE name='Level'"), "812.0");
  // The polled thermometer may be busy (114) at first; it is asked again within the tick.
  EXPECT_EQ(count(d, "SELECT count(*) FROM samples WHERE name LIKE 'Temp%' AND outcome NOT IN (0, 114)" TAKEN), 0);
  EXPECT_GE(count(d, "SELECT count(*) FROM samples WHERE name='Temp1' AND outcome = 0 AND value BETWEEN 21 AND 22"), 3);
  EXPECT_EQ(count(d, "SELECT count(*) FROM samples WHERE name LIKE 'Temp%' AND outcome <> 0" TAKEN " AND t_ms > "
                     "(SELECT min(t_ms) FROM samples WHERE name='Temp1' AND outcome = 0)"),
            0)
      << "once polled, the thermometer's values are current";
  EXPECT_GT(count(d, "SELECT count(*) FROM samples WHERE mono_ms > 0 AND t_ms > 1700000000000"), 0);
  int64_t missed = count(d, "SELECT count(DISTINCT t_ms) FROM sample WHERE source='recorder' AND outcome=4");
  sqlite3_close(d);

  // Wide CSV: a time column and one column per channel; failures leave cells empty.
  std::string csv = out.file("lab.csv");
  ASSERT_EQ(qvlrec({"export", "--db", db, "--csv", csv}, o, e), 0) << e;
  auto rows = lines(out.read("lab.csv"));
  ASSERT_EQ(rows.size(), static_cast<size_t>(ticks) + 1);
  EXPECT_EQ(rows[0], "time,3:Weight,3:Temp1,3:Temp2,3:Flow,3:Level");
  int64_t empty = 0;
  for (size_t i = 1; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i]);
    EXPECT_EQ(fields(rows[i]), 6u);
    EXPECT_EQ(rows[i].substr(19, 1), ".");
    EXPECT_EQ(rows[i].substr(23, 3), "Z,,") << "ISO time, then the silent balance's empty cell";
    if (rows[i].substr(rows[i].size() - 5) == ",,,,,")
      ++empty; // a missed tick
    else
      EXPECT_EQ(rows[i].substr(rows[i].size() - 9), ",1234,812");
  }
  EXPECT_EQ(empty, missed);
  // Long form: one line per sample with its outcome; a channel and a time range chosen.
  ASSERT_EQ(qvlrec({"export", "--db", db, "--long", "--channels", "Weight,3:Flow"}, o, e), 0) << e;
  rows = lines(o);
  ASSERT_EQ(rows.size(), static_cast<size_t>(ticks) * 2 + 1);
  EXPECT_EQ(rows[0], "time,device,channel,name,unit,value,text,alarm,outcome,source,good,stale");
  EXPECT_NE(rows[1].find(",3,30000,Weight,,,,,105,device"), std::string::npos) << rows[1];
  EXPECT_NE(rows[2].find(",3,30300,Flow,,1234,,,0,device"), std::string::npos) << rows[2];
  std::string from = rows[3].substr(0, 24);
  ASSERT_EQ(qvlrec({"export", "--db", db, "--long", "--channels", "Flow", "--from", from}, o, e), 0) << e;
  EXPECT_EQ(lines(o).size(), static_cast<size_t>(ticks)) << "--from drops the first tick";

  // The plot shows the lines: their colours run across most of the plot's width.
  std::string png = out.file("lab.png");
  ASSERT_EQ(qvlrec({"plot", "--db", db, "--png", png, "--channels", "Temp1,Temp2"}, o, e), 0) << e;
  Image image = readPng(png);
  ASSERT_GT(image.width, 0) << "not a PNG";
  for (uint32_t colour : {0x1f77b4u, 0x2ca02cu}) {
    SCOPED_TRACE(colour);
    auto columns = columnsOf(image, colour);
    ASSERT_FALSE(columns.empty());
    EXPECT_GT(*columns.rbegin() - *columns.begin(), image.width / 2);
  }
  EXPECT_TRUE(columnsOf(image, 0xd62728).empty()) << "no alarm was raised";
  std::string svg = out.file("lab.svg");
  ASSERT_EQ(qvlrec({"plot", "--db", db, "--svg", svg}, o, e), 0) << e;
  EXPECT_NE(out.read("lab.svg").find("<svg"), std::string::npos);
  EXPECT_NE(qvlrec({"plot", "--db", db, "--png", png, "--channels", "Weight"}, o, e), 0);
  EXPECT_NE(e.find("no numeric values"), std::string::npos) << e;

  ASSERT_EQ(qvlrec({"stats", "--db", db}, o, e), 0) << e;
  rows = lines(o);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].substr(0, 7), "channel");
  std::string label, samples, failed, skipped, min, max, mean, last;
  std::stringstream weight(rows[1]);
  weight >> label >> samples >> failed >> skipped >> min;
  EXPECT_EQ(label + " " + samples + " " + failed + " " + skipped + " " + min,
            "3:Weight " + std::to_string(ticks) + " " + std::to_string(ticks - missed) + " " + std::to_string(missed) +
                " -")
      << "every Weight read failed";
  std::stringstream flow(rows[4]);
  flow >> label >> samples >> failed >> skipped >> min >> max >> mean >> last;
  EXPECT_EQ(label + " " + failed + " " + skipped + " " + min + " " + max + " " + mean + " " + last,
            "3:Flow 0 " + std::to_string(missed) + " 1234 1234 1234 1234");
}

// The device's reply settings change how a range read looks; the values must not.
TEST(Recorder, ReadsRightUnderEveryReplyForm) {
  Lab lab;
  RouterFixture router(lab.ini);
  ScratchDir out;
  struct Case {
    const char *settings, *reset;
  } cases[] = {
      {"COPTIONS E=0", "COPTIONS E=0"},
      {"CCONFIG RP=2C", "CCONFIG RP=20"},
      {"CCONFIG RP=3B3B", "CCONFIG RP=20"},
      {"CCONFIG RP=2E", "CCONFIG RP=20"}, // "." may be inside values: channels read one by one
      {"CCONFIG RP=", "CCONFIG RP=20"},
      {"COPTIONS E=1", "COPTIONS E=0"},
      {"COPTIONS A=1", "COPTIONS A=0"},
      {"COPTIONS E=1 A=1", "COPTIONS E=0 A=0"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.settings);
    ask(router.socket(), 3, c.settings);
    std::string db = out.file("r" + std::to_string(n++) + ".db"), o, e;
    ASSERT_EQ(qvlrec({"record", "--db", db, "--every", "0.1", "--for", "1s", "3:Weight,Flow,Level,Temp1,Temp2"}, o, e),
              0)
        << e;
    ask(router.socket(), 3, c.reset);
    sqlite3 *d = openDb(db);
    EXPECT_GE(count(d, "SELECT count(*) FROM samples WHERE name='Flow' AND value=1234 AND outcome=0"), 3);
    EXPECT_EQ(count(d, "SELECT count(*) FROM samples WHERE name='Flow' AND NOT (value=1234 AND outcome=0)" TAKEN), 0);
    EXPECT_EQ(count(d, "SELECT count(*) FROM samples WHERE name='Level' AND NOT (value=812 AND outcome=0)" TAKEN), 0);
    EXPECT_EQ(count(d, "SELECT count(*) FROM samples WHERE name='Weight' AND outcome <> 105" TAKEN), 0);
    EXPECT_EQ(count(d, "SELECT count(*) FROM samples WHERE name LIKE 'Temp%' AND outcome NOT IN (0, 114)" TAKEN), 0);
    EXPECT_EQ(count(d, "SELECT count(*) FROM samples WHERE name LIKE 'Temp%' AND outcome = 0 AND "
                       "NOT value BETWEEN 18 AND 22"),
              0);
    sqlite3_close(d);
  }
}

// Another client changes the reply form while a recording runs: no reply of the new form
// may be taken for a value (at worst a tick is recorded as not understood).
TEST(Recorder, ReplyFormChangedByAnotherClientMidRunNeverBecomesAValue) {
  Lab lab;
  RouterFixture router(lab.ini);
  ScratchDir out;
  std::string db = out.file("r.db");
  Process recorder({buildPath("bin/qvlrec"), "record", "--db", db, "--every", "0.05", "3:Flow,Level,Weight"},
                   out.file("rec.out"), out.file("rec.err"));
  const std::string ok = "SELECT count(*) FROM sample WHERE outcome=0";
  int64_t want = 6;
  ASSERT_TRUE(waitForCount(db, ok, want)) << out.read("rec.err");
  for (const char *change : {"COPTIONS E=1", "CCONFIG RP=2C", "COPTIONS E=0 A=1", "CCONFIG RP=20", "COPTIONS A=0"}) {
    SCOPED_TRACE(change);
    ask(router.socket(), 3, change);
    want += 12;
    ASSERT_TRUE(waitForCount(db, ok, want)) << out.read("rec.err");
  }
  int status = recorder.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  sqlite3 *d = openDb(db);
  EXPECT_EQ(count(d, "SELECT count(*) FROM samples WHERE text IS NOT NULL"), 0)
      << text(d, "SELECT group_concat(DISTINCT name||':'||text) FROM samples WHERE text IS NOT NULL");
  EXPECT_EQ(count(d, "SELECT count(*) FROM samples WHERE outcome=0 AND NOT ((name='Flow' AND value=1234) OR "
                     "(name='Level' AND value=812))"),
            0);
  EXPECT_EQ(count(d, "SELECT count(*) FROM samples WHERE outcome <> 0 AND NOT (name='Weight' AND outcome=105 AND "
                     "source='device') AND NOT (outcome=2 AND source='recorder')" TAKEN),
            0);
  sqlite3_close(d);
}

// The valve's set point, never written, reads as one blank, so a range read of Valve and
// Pos ("  95") cannot be taken apart: the two are read one at a time, and every tick
// keeps its values (not "not understood" rows and a new look at the device each tick).
TEST(Recorder, ReadsARangeHoldingAnEmptyValueChannelByChannel) {
  Lab lab;
  RouterFixture router(lab.ini);
  ScratchDir out;
  std::string db = out.file("r.db");
  Process recorder({buildPath("bin/qvlrec"), "record", "--db", db, "--every", "0.1", "3:Valve,Pos"},
                   out.file("rec.out"), out.file("rec.err"));
  // Pos shares its line with the polled thermometer, so a read may find it busy (114).
  ASSERT_TRUE(waitForCount(db, "SELECT count(*) FROM samples WHERE name='Pos' AND outcome=0", 3))
      << out.read("rec.err");
  int status = recorder.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  sqlite3 *d = openDb(db);
  EXPECT_EQ(count(d, "SELECT count(*) FROM samples WHERE source='recorder'" TAKEN), 0)
      << text(d, "SELECT group_concat(DISTINCT name||' '||outcome) FROM samples WHERE source='recorder'");
  EXPECT_EQ(count(d, "SELECT count(*) FROM samples WHERE name='Valve' AND NOT (outcome=0 AND text=' ')" TAKEN), 0);
  EXPECT_GE(count(d, "SELECT count(*) FROM samples WHERE name='Pos' AND outcome=0 AND value > 0"), 3);
  EXPECT_GE(count(d, "SELECT count(*) FROM samples WHERE name='Valve' AND outcome=0"), 3);
  EXPECT_EQ(count(d, "SELECT count(*) FROM samples WHERE name='Pos' AND NOT outcome IN (0, 114)" TAKEN), 0);
  sqlite3_close(d);
}

// Every read of the silent balance waits out its second of time-out, so at 0.2 s most
// ticks come due while a read is still waiting. Each of them is a row per channel (recorder
// code 4), and the ticks taken keep to the schedule: none is silently left out.
TEST(Recorder, RecordsTicksItCouldNotTakeInTimeAsMissed) {
  Lab lab(1000);
  RouterFixture router(lab.ini);
  ScratchDir out;
  std::string db = out.file("r.db"), o, e;
  ASSERT_EQ(qvlrec({"record", "--db", db, "--every", "0.2", "--for", "3s", "3:Weight,Flow"}, o, e), 0) << e;
  sqlite3 *d = openDb(db);
  int64_t missed = count(d, "SELECT count(DISTINCT t_ms) FROM sample WHERE source='recorder' AND outcome=4");
  EXPECT_GE(missed, 4);
  EXPECT_GE(count(d, "SELECT count(DISTINCT t_ms) FROM sample"), 14) << "3 s of ticks 0.2 s apart, taken or missed";
  EXPECT_EQ(count(d, "SELECT count(*) FROM (SELECT t_ms FROM sample GROUP BY t_ms HAVING count(*) <> 2)"), 0);
  EXPECT_EQ(count(d, "SELECT count(*) FROM samples WHERE outcome=4 AND (value IS NOT NULL OR text IS NOT NULL)"), 0);
  EXPECT_EQ(count(d, "SELECT count(*) FROM samples WHERE name='Flow' AND NOT (outcome=0 AND value=1234)" TAKEN), 0);
  sqlite3_close(d);
  ASSERT_EQ(qvlrec({"stats", "--db", db, "--channels", "Flow"}, o, e), 0) << e;
  auto rows = lines(o);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].find(" missed "), std::string::npos) << rows[0];
  std::string label, samples, failed, skipped;
  std::stringstream(rows[1]) >> label >> samples >> failed >> skipped;
  EXPECT_EQ(label + " " + failed + " " + skipped, "3:Flow 0 " + std::to_string(missed));
}

// The instruments fall silent (their simulator stopped) and come back: every row carries
// when its channel was last read good, and the rows mark the value stale once that is
// longer ago than the channel's bound, also the rows of ticks missed meanwhile; a good
// read makes it live again. Flow's own bound (Stale3=, by full number) is 1.5 s; Level
// has the recorder's (--stale), a minute, so the silence never makes it stale.
TEST(Recorder, MarksValuesStaleWhenTheInstrumentFallsSilentAndLiveWhenItAnswersAgain) {
  Lab lab;
  RouterFixture router(lab.ini + "[Recorder]\nStale=500\nStale3=30300:1500\n");
  ScratchDir out;
  std::string db = out.file("r.db");
  Process recorder({buildPath("bin/qvlrec"), "record", "--config", router.dir().file("QVL.INI"), "--db", db,
                    "--every", "0.1", "--stale", "60000", "3:Flow,Level"},
                   out.file("rec.out"), out.file("rec.err"));
  const std::string good = "SELECT count(*) FROM samples WHERE name='Flow' AND outcome=0";
  ASSERT_TRUE(waitForCount(db, good, 5)) << out.read("rec.err");
  struct Silence {
    pid_t pid;
    explicit Silence(pid_t p) : pid(p) { ::kill(pid, SIGSTOP); }
    ~Silence() { ::kill(pid, SIGCONT); }
  };
  {
    Silence silence(lab.instruments.pid());
    // Not counting the ticks missed at the start, before the first good read.
    ASSERT_TRUE(waitForCount(
        db, "SELECT count(*) FROM samples WHERE name='Flow' AND outcome <> 0 AND stale=1 AND good_ms IS NOT NULL", 3))
        << out.read("rec.err");
  }
  sqlite3 *d = openDb(db);
  int64_t before = count(d, good);
  sqlite3_close(d);
  ASSERT_TRUE(waitForCount(db, good, before + 5)) << out.read("rec.err");
  int status = recorder.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  d = openDb(db);
  // Good rows are their own last good read, and live.
  EXPECT_EQ(count(d, "SELECT count(*) FROM sample WHERE outcome=0 AND NOT (good_ms=t_ms AND stale=0)"), 0);
  // Every other row carries the time of the last good row of its channel written before
  // it, and is stale exactly when that is longer ago than the channel's bound.
  for (auto [channel, bound] : {std::pair<const char *, int>{"Flow", 1500}, {"Level", 60000}}) {
    SCOPED_TRACE(channel);
    std::string of = std::string(" name='") + channel + "' ";
    EXPECT_EQ(count(d, "SELECT count(*) FROM sample s JOIN series c ON c.id=s.series WHERE" + of +
                           "AND outcome <> 0 AND (good_ms IS NOT (SELECT max(t_ms) FROM sample g WHERE "
                           "g.series=s.series AND g.outcome=0 AND g.rowid < s.rowid) OR stale <> (s.t_ms - good_ms > " +
                           std::to_string(bound) + "))"),
              0);
    EXPECT_GT(count(d, "SELECT count(*) FROM samples WHERE" + of + "AND outcome <> 0 AND stale=0"), 0)
        << "within the bound: live";
  }
  EXPECT_GT(count(d, "SELECT count(*) FROM samples WHERE name='Flow' AND stale=1"), 0);
  EXPECT_EQ(count(d, "SELECT count(*) FROM samples WHERE name='Level' AND stale=1 AND good_ms IS NOT NULL"), 0)
      << "stale only before its first good read";
  EXPECT_GT(count(d, "SELECT count(*) FROM samples WHERE name='Flow' AND outcome=0 AND t_ms > (SELECT max(t_ms) "
                     "FROM samples WHERE name='Flow' AND stale=1)"),
            0)
      << "live again after the silence";
  // The view and both exports show the marks.
  EXPECT_EQ(count(d, "SELECT count(*) FROM samples WHERE stale IS NULL OR (good_ms IS NULL AND outcome=0)"), 0);
  sqlite3_close(d);
  std::string o, e;
  ASSERT_EQ(qvlrec({"export", "--db", db, "--long"}, o, e), 0) << e;
  EXPECT_NE(o.find(",recorder,"), std::string::npos) << "ticks missed while the exchange waited";
  EXPECT_NE(o.find(",1\n"), std::string::npos);
  auto rows = lines(o);
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[1].substr(rows[1].size() - 27), "," + rows[1].substr(0, 24) + ",0") << "first row: a good read";
  ASSERT_EQ(qvlrec({"stats", "--db", db, "--channels", "Flow"}, o, e), 0) << e;
  rows = lines(o);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].substr(rows[0].size() - 5), "stale");
  EXPECT_EQ(rows[1].substr(rows[1].size() - 2), "no") << "the last row is a good read";
}

// The device program stops answering (stopped, not dead), so one read waits for its reply
// far longer than the bound: the recorder keeps its own clock meanwhile, and the ticks
// that pass are rows, stale once the bound has passed, before that read ends.
TEST(Recorder, NoticesStaleValuesWhileAReadWaitsForItsReply) {
  Lab lab;
  RouterFixture router(lab.ini);
  ScratchDir out;
  std::string db = out.file("r.db");
  Process recorder({buildPath("bin/qvlrec"), "record", "--db", db, "--every", "0.1", "--stale", "1000",
                    "--reply-timeout", "300s", "3:Flow"},
                   out.file("rec.out"), out.file("rec.err"));
  const std::string good = "SELECT count(*) FROM sample WHERE outcome=0";
  ASSERT_TRUE(waitForCount(db, good, 5)) << out.read("rec.err");
  pid_t device = router.firstDevice();
  ASSERT_GT(device, 0);
  {
    struct Halt {
      pid_t pid;
      explicit Halt(pid_t p) : pid(p) { ::kill(pid, SIGSTOP); }
      ~Halt() { ::kill(pid, SIGCONT); }
    } halt(device);
    EXPECT_TRUE(waitForCount(db, "SELECT count(*) FROM sample WHERE source='recorder' AND outcome=4 AND stale=1 "
                                 "AND good_ms IS NOT NULL",
                                 3))
        << "the read in progress has not ended, yet the ticks after the bound are rows";
  }
  sqlite3 *d = openDb(db);
  int64_t before = count(d, good);
  sqlite3_close(d);
  ASSERT_TRUE(waitForCount(db, good, before + 5)) << out.read("rec.err");
  int status = recorder.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  d = openDb(db);
  EXPECT_EQ(count(d, "SELECT count(*) FROM sample WHERE outcome=4 AND NOT (source='recorder' AND value IS NULL "
                     "AND (stale = (t_ms - good_ms > 1000)))"),
            0);
  EXPECT_EQ(count(d, "SELECT count(*) FROM sample WHERE outcome=0 AND stale <> 0"), 0);
  EXPECT_EQ(count(d, "SELECT count(*) FROM sample WHERE NOT outcome IN (0, 4) AND source <> 'device'"), 0)
      << "the read waited: no reply was given up";
  sqlite3_close(d);
}

// Twenty tripped alarms on Temp1 make one value 265 characters long: two such values
// do not fit in a reply, so the recorder reads them one at a time, and keeps the marks.
TEST(Recorder, SplitsReadsThatWouldExceedTheReplyLimitAndKeepsAlarmMarks) {
  Lab lab;
  RouterFixture router(lab.ini);
  std::string marks;
  for (int i = 0; i < 20; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "HighAlarm_%02d", i);
    marks += std::string("/") + name;
    ASSERT_EQ(ask(router.socket(), 3, "DEFINE " + std::to_string(30500 + i) + " N=" + name +
                                          " T=H S=0 O=1 C=30100 E=1 R=0"),
              " ");
  }
  ScratchDir out;
  std::string db = out.file("r.db"), o, e;
  ASSERT_EQ(qvlrec({"record", "--db", db, "--every", "0.2", "--for", "1.5s", "3:Temp1,Temp2"}, o, e), 0) << e;
  sqlite3 *d = openDb(db);
  EXPECT_GE(count(d, "SELECT count(*) FROM samples WHERE name='Temp1' AND outcome=0"), 3);
  EXPECT_EQ(count(d, "SELECT count(*) FROM samples WHERE outcome NOT IN (0, 114)" TAKEN), 0);
  EXPECT_EQ(text(d, "SELECT group_concat(DISTINCT alarm) FROM samples WHERE name='Temp1' AND outcome=0"), marks);
  EXPECT_EQ(count(d, "SELECT count(*) FROM samples WHERE name='Temp2' AND alarm IS NOT NULL"), 0);
  sqlite3_close(d);
  std::string png = out.file("r.png");
  ASSERT_EQ(qvlrec({"plot", "--db", db, "--png", png}, o, e), 0) << e;
  EXPECT_FALSE(columnsOf(readPng(png), 0xd62728).empty()) << "alarms are marked";
}

// The router dies and comes back, and a device program is killed: the gaps are rows
// with the router's codes, and recording goes on; SIGTERM ends it with status 0.
TEST(Recorder, KeepsRecordingThroughARouterRestartAndADeviceCrash) {
  Lab lab;
  RouterFixture router(lab.ini);
  ASSERT_TRUE(router.listening()) << router.log();
  const ScratchDir &runDir = router.dir();
  std::string db = runDir.file("r.db");
  Process recorder({buildPath("bin/qvlrec"), "record", "--db", db, "--every", "0.05", "--router", router.socket(),
                    "3:Flow,Level"},
                   runDir.file("rec.out"), runDir.file("rec.err"));
  const std::string ok = "SELECT count(*) FROM sample WHERE outcome=0 AND source='device'";
  ASSERT_TRUE(waitForCount(db, ok, 10)) << runDir.read("rec.err");

  router.stop(SIGKILL);
  ASSERT_TRUE(waitForCount(db, "SELECT count(*) FROM sample WHERE source='router'", 6));
  sqlite3 *d = openDb(db);
  int64_t before = count(d, ok);
  sqlite3_close(d);
  router.restart();
  ASSERT_TRUE(waitForCount(db, ok, before + 10)) << runDir.read("rec.err");

  pid_t device = router.firstDevice();
  ASSERT_GT(device, 0);
  kill(device, SIGKILL);
  d = openDb(db);
  before = count(d, ok);
  sqlite3_close(d);
  ASSERT_TRUE(waitForCount(db, ok, before + 10)) << runDir.read("rec.err");

  int status = recorder.stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << runDir.read("rec.err");
  d = openDb(db);
  // Gap rows carry the router's codes and never a value; every tick has both channels.
  EXPECT_EQ(text(d, "SELECT group_concat(DISTINCT outcome) FROM (SELECT outcome FROM sample WHERE source='router' "
                    "ORDER BY outcome)"),
            count(d, "SELECT count(*) FROM sample WHERE source='router' AND outcome=5") > 0 ? "1,5,6" : "1,6")
      << "1: unreachable, 5: device lost, 6: connection lost";
  EXPECT_EQ(count(d, "SELECT count(*) FROM sample WHERE source <> 'device' AND value IS NOT NULL"), 0);
  EXPECT_EQ(count(d, "SELECT count(*) FROM sample WHERE source NOT IN ('device', 'router')" TAKEN), 0);
  EXPECT_EQ(count(d, "SELECT count(*) FROM (SELECT t_ms FROM sample GROUP BY t_ms HAVING count(*) <> 2)"), 0);
  // Values on both sides of the gap.
  EXPECT_GT(count(d, "SELECT count(*) FROM sample WHERE outcome=0 AND t_ms > (SELECT max(t_ms) FROM sample WHERE "
                     "source='router')"),
            0);
  EXPECT_EQ(text(d, "PRAGMA integrity_check"), "ok");
  sqlite3_close(d);
}

// Waits until a file holds the text (a guard keeps a broken recorder from hanging the test).
bool waitForText(const ScratchDir &dir, const std::string &name, const std::string &text) {
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < giveUp) {
    if (dir.read(name).find(text) != std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The database's disk fills up during a recording (a small tmpfs): one clear message,
// the file stays whole, the samples of the full spell wait in memory, and recording goes
// on into the file when space returns.
TEST(Recorder, FullDiskIsReportedTheFileStaysWholeAndRecordingResumes) {
  rec::test::SmallDisk disk;
  if (!disk.mounted())
    GTEST_SKIP() << disk.whyNot();
  Lab lab;
  RouterFixture router(lab.ini);
  ScratchDir logs;
  std::string db = disk.file("r.db");
  Process recorder({buildPath("bin/qvlrec"), "record", "--db", db, "--every", "0.05", "3:Flow,Level"},
                   logs.file("rec.out"), logs.file("rec.err"));
  const std::string ok = "SELECT count(*) FROM sample WHERE outcome=0";
  ASSERT_TRUE(waitForCount(db, ok, 6)) << logs.read("rec.err");
  ASSERT_TRUE(disk.fill());
  int64_t fullAt = wallMs();
  ASSERT_TRUE(waitForText(logs, "rec.err", "the disk is full")) << logs.read("rec.err");
  EXPECT_NE(logs.read("rec.err").find("samples wait in memory"), std::string::npos) << logs.read("rec.err");
  sqlite3 *d = openDb(db);
  EXPECT_EQ(text(d, "PRAGMA integrity_check"), "ok");
  sqlite3_close(d);
  std::this_thread::sleep_for(std::chrono::milliseconds(300)); // ticks that must wait in memory
  int64_t freedAt = wallMs();
  disk.release();
  ASSERT_TRUE(waitForText(logs, "rec.err", "again")) << logs.read("rec.err");
  d = openDb(db);
  int64_t before = count(d, ok);
  sqlite3_close(d);
  ASSERT_TRUE(waitForCount(db, ok, before + 6));
  int status = recorder.stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << logs.read("rec.err");
  d = openDb(db);
  EXPECT_EQ(text(d, "PRAGMA integrity_check"), "ok");
  EXPECT_GE(count(d, "SELECT count(DISTINCT t_ms) FROM sample WHERE t_ms BETWEEN " + std::to_string(fullAt + 100) +
                         " AND " + std::to_string(freedAt)),
            3)
      << "the ticks of the full spell were kept and written later";
  EXPECT_EQ(count(d, "SELECT count(*) FROM sample WHERE outcome <> 0" TAKEN), 0);
  EXPECT_EQ(count(d, "SELECT count(*) FROM (SELECT t_ms FROM sample GROUP BY t_ms HAVING count(*) <> 2)"), 0);
  sqlite3_close(d);
}

TEST(Recorder, TakesItsListsFromTheRecorderSectionOfQvlIni) {
  Lab lab;
  // A relative Database= lies beside QVL.INI.
  RouterFixture router(lab.ini + "[Recorder]\nDatabase=from-ini.db\nEvery=100ms\nRecord1=3:Flow\nRecord2=3:30301@0.2s\n");
  std::string db = router.dir().file("from-ini.db"), o, e;
  ASSERT_EQ(qvlrec({"record", "--for", "2s"}, o, e, {"QVL_INI=" + router.dir().file("QVL.INI")}), 0) << e;
  sqlite3 *d = openDb(db);
  ASSERT_NE(d, nullptr);
  int64_t flow = count(d, "SELECT count(*) FROM samples WHERE name='Flow' AND outcome=0");
  int64_t level = count(d, "SELECT count(*) FROM samples WHERE name='Level' AND outcome=0");
  EXPECT_GE(flow, 8);
  EXPECT_GE(level, 4);
  EXPECT_GT(flow, level) << "Level has its own, longer interval";
  sqlite3_close(d);
}

// On a terminal, one line that is rewritten: progress, samples, rate and the last values.
TEST(Recorder, ShowsItsStatusLineOnATerminal) {
  Lab lab;
  RouterFixture router(lab.ini);
  ScratchDir out;
  int master = -1, slave = -1;
  winsize size{};
  size.ws_col = 200;
  size.ws_row = 24;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
  std::string terminal = ttyname(slave);
  Process recorder({buildPath("bin/qvlrec"), "record", "--db", out.file("r.db"), "--every", "0.1", "--for", "1s",
                    "3:Flow,Level"},
                   out.file("out"), terminal);
  close(slave);
  std::string shown;
  char buffer[512];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0)
        break; // every writer closed the terminal
      shown.append(buffer, static_cast<size_t>(n));
    }
  }
  close(master);
  int status = recorder.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(out.read("out"), "");
  EXPECT_NE(shown.find("\r["), std::string::npos) << shown;
  EXPECT_NE(shown.find("] 100% 00:00:01"), std::string::npos) << shown;
  EXPECT_NE(shown.find(" samples "), std::string::npos) << shown;
  EXPECT_NE(shown.find("3:Flow=1234  3:Level=812"), std::string::npos) << shown;
  EXPECT_EQ(shown.back(), '\n') << "the last line is left standing";
}

// The default place under $XDG_STATE_HOME: folders qvlrec makes are 0700 and the
// database 0600, whatever the umask lets others have; a folder that exists keeps its mode.
TEST(Recorder, KeepsItsDefaultPlaceToItsOwner) {
  mode_t old = ::umask(022);
  ScratchDir dir;
  dir.write("none.ini", "");
  auto modeOf = [](const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  ASSERT_EQ(::mkdir(dir.file("shared").c_str(), 0755), 0);
  struct Case {
    const char *state; // $XDG_STATE_HOME
    int stateMode, qvlMode;
  } cases[] = {{"new/state", 0700, 0700}, {"shared", 0755, 0700}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.state);
    std::string state = dir.file(c.state), o, e;
    // No router answers: the rows say so, and the files are made all the same.
    EXPECT_EQ(qvlrec({"record", "--config", dir.file("none.ini"), "--every", "0.1", "--for", "0.3s", "3:Flow"}, o, e,
                     {"XDG_STATE_HOME=" + state, "QVL_ROUTER=" + dir.file("no-router.sock")}),
              0)
        << e;
    EXPECT_EQ(modeOf(state), c.stateMode);
    EXPECT_EQ(modeOf(state + "/qvl"), c.qvlMode);
    EXPECT_EQ(modeOf(state + "/qvl/records.db"), 0600);
  }
  ASSERT_EQ(::chmod(dir.file("shared/qvl").c_str(), 0750), 0);
  std::string o, e;
  EXPECT_EQ(qvlrec({"record", "--config", dir.file("none.ini"), "--for", "0.1s", "3:Flow"}, o, e,
                   {"XDG_STATE_HOME=" + dir.file("shared"), "QVL_ROUTER=" + dir.file("no-router.sock")}),
            0)
      << e;
  EXPECT_EQ(modeOf(dir.file("shared/qvl")), 0750) << "a folder that exists keeps its mode";
  ::umask(old);
}

TEST(Recorder, CommandLineAnswersHelpVersionAndUsageErrors) {
  std::string o, e;
  EXPECT_EQ(qvlrec({"--help"}, o, e), 0);
  EXPECT_NE(o.find("usage: qvlrec record"), std::string::npos);
  EXPECT_EQ(qvlrec({"--version"}, o, e), 0);
  EXPECT_EQ(o.substr(0, 24), "qvlrec (QVL for Linux) 1");
  ScratchDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *says;
  } cases[] = {
      {{}, 2, "record, export, plot, stats, audit, journal or collect"},
      {{"erase"}, 2, "unknown command erase"},
      {{"record", "--db", dir.file("x.db"), "3"}, 2, "device number and ':'"},
      {{"record", "--db", dir.file("x.db"), "3:Temp 1"}, 2, "a channel is a name"},
      {{"record", "--every", "1ms", "3:Temp1"}, 2, "--every 1ms"},
      {{"record", "--db", dir.file("x.db"), "--config", dir.file("none.ini")}, 2, "nothing to record"},
      {{"record", "--bogus"}, 2, "unknown flag --bogus"},
      {{"record", "--stale", "10s", "3:Temp1"}, 2, "--stale 10s"},
      {{"export", "--from", "yesterday"}, 2, "ISO 8601"},
      {{"plot", "--db", dir.file("x.db")}, 2, "--png FILE and --svg FILE"},
      {{"stats", "--db", dir.file("missing.db")}, 1, "missing.db"},
      {{"record", "--db", dir.path(), "3:Temp1"}, 1, dir.path().c_str()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args.back() : ""));
    EXPECT_EQ(qvlrec(c.args, o, e), c.status);
    EXPECT_NE(e.find(c.says), std::string::npos) << e;
  }
}

} // namespace
} // namespace qvl::test
