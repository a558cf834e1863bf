// What the recorder reads from people: selections, durations, times and [Recorder]
// settings; and what it writes as text. (Device replies are read by the client layer:
// tests/client/reply_shapes.json.)
#include <gtest/gtest.h>

#include "services/recorder/export_csv.h"
#include "services/recorder/plot.h"
#include "services/recorder/selection.h"
#include "services/recorder/settings.h"
#include "services/recorder/status_line.h"

namespace qvl::rec {
namespace {

// Each text is read as a device number before ':', then comma-separated channel items (a name, a
// register number or a numeric range a-b), then an optional '@' interval in milliseconds. A bare
// interval such as "@2" counts as seconds, so it becomes 2000. Devices 0 and 12 pass while "x" and
// 32768 fail. Items may not be empty, spaced, thirteen characters long, open-ended or a range of
// names. "@5ms" is refused although "@200ms" is accepted.
TEST(Selection, ReadsDevicesChannelsRangesAndIntervals) {
  struct Case {
    const char *text;
    TextError error;
    int device;
    std::vector<std::string> items;
    std::optional<uint32_t> interval;
  } cases[] = {
      {"3:Temp1,Temp2@0.5s", TextError::kOk, 3, {"Temp1", "Temp2"}, 500},
      {"3:30100", TextError::kOk, 3, {"30100"}, std::nullopt},
      {"12:120100-120119@200ms", TextError::kOk, 12, {"120100-120119"}, 200},
      {"0:Flow,30101,30102-30110@2", TextError::kOk, 0, {"Flow", "30101", "30102-30110"}, 2000},
      {"Temp1", TextError::kNoDevice, 0, {}, std::nullopt},
      {":Temp1", TextError::kNoDevice, 0, {}, std::nullopt},
      {"x:Temp1", TextError::kBadDevice, 0, {}, std::nullopt},
      {"32768:Temp1", TextError::kBadDevice, 0, {}, std::nullopt},
      {"3:", TextError::kNoChannel, 0, {}, std::nullopt},
      {"3:@1s", TextError::kNoChannel, 0, {}, std::nullopt},
      {"3:Temp1,,Temp2", TextError::kBadChannel, 0, {}, std::nullopt},
      {"3:Temp 1", TextError::kBadChannel, 0, {}, std::nullopt},
      {"3:ThirteenChars", TextError::kBadChannel, 0, {}, std::nullopt},
      {"3:30100-", TextError::kBadChannel, 0, {}, std::nullopt},
      {"3:Temp1-Temp2", TextError::kBadChannel, 0, {}, std::nullopt},
      {"3:Temp1@", TextError::kBadInterval, 0, {}, std::nullopt},
      {"3:Temp1@5ms", TextError::kBadInterval, 0, {}, std::nullopt},
      {"3:Temp1@1x", TextError::kBadInterval, 0, {}, std::nullopt},
  };
  // SCOPED_TRACE labels every failure with the input text, so a broken case can be told apart from
  // the rest.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Selection s;
    // ASSERT stops the test at the first wrong error code, before the fields of a selection that
    // was read differently are compared.
    ASSERT_EQ(parseSelection(c.text, s), c.error);
    // Error cases check only the code; their device, items and interval columns are not compared.
    if (c.error != TextError::kOk)
      continue;
    EXPECT_EQ(s.device, c.device);
    std::vector<std::string> items;
    for (const Item &i : s.items)
      items.push_back(i.text);
    EXPECT_EQ(items, c.items);
    // intervalMs is optional: a selection without '@' leaves it empty, as in the "3:30100" case.
    EXPECT_EQ(s.intervalMs, c.interval);
  }
}

// A bare number means seconds, and the units are ms, s, m, h and d, so "1.5m" is 1.5 × 60000 =
// 90000 ms and "7d" is 7 × 86400000 = 604800000 ms. Zero, empty, negative, spaced and doubly
// dotted texts yield nothing. So do "4000d", which is above an upper bound, and "0.0001s", which
// is a tenth of a millisecond.
TEST(Duration, UnitsAndBounds) {
  struct Case {
    const char *text;
    std::optional<uint64_t> ms;
  } cases[] = {{"0.5s", 500}, {"500ms", 500}, {"2", 2000}, {"1.5m", 90000}, {"1h", 3600000}, {"7d", 604800000},
               {"0", std::nullopt}, {"", std::nullopt}, {"s", std::nullopt}, {"-1s", std::nullopt},
               {"1.2.3s", std::nullopt}, {"3 s", std::nullopt}, {"4000d", std::nullopt}, {"0.0001s", std::nullopt}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseDuration(c.text), c.ms);
  }
}

// A date alone means midnight UTC, a space may stand for 'T', and ".25" is 250 ms. The +02:00 and
// -0500 offsets are taken off, so 07:16 and 00:16 local both give the same 05:16:16.250 UTC
// instant. Without seconds the result is a whole minute, 16250 ms less. Out-of-range months or
// hours, an hour alone, a bare dot, trailing text and day-first order give nothing.
TEST(Time, Iso8601InAndOut) {
  struct Case {
    const char *text;
    std::optional<int64_t> ms;
  } cases[] = {
      {"1970-01-01", 0},
      {"2026-12-15T05:16:16.250Z", 1797311776250},
      {"2026-12-15 05:16:16.25", 1797311776250},
      {"2026-12-15T07:16:16.250+02:00", 1797311776250},
      {"2026-12-15T00:16:16.250-0500", 1797311776250},
      {"2026-12-15T05:16", 1797311760000},
      {"2000-02-29T00:00:00Z", 951782400000},
      {"2026-13-01", std::nullopt},
      {"2026-12-15T25:00", std::nullopt},
      {"2026-12-15T05", std::nullopt},
      {"2026-12-15T05:16:16.", std::nullopt},
      {"2026-12-15T05:16Zjunk", std::nullopt},
      {"15.12.2026", std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseTime(c.text), c.ms);
  }
  // formatTime writes three millisecond digits and a trailing Z.
  EXPECT_EQ(formatTime(1797311776250), "2026-12-15T05:16:16.250Z");
  // A negative value is floored, so -1 ms is the last millisecond before the epoch rather than
  // being truncated toward it.
  EXPECT_EQ(formatTime(-1), "1969-12-31T23:59:59.999Z");
  // The round trip keeps the leading zeros of 007 ms.
  EXPECT_EQ(parseTime(formatTime(1797311776007)), 1797311776007);
}

// Only the recorder section is read, with its name matched without regard to case, and the Device3
// section is ignored. Spaces around '=' are trimmed from "Database = /tmp/r.db".
TEST(Settings, RecorderSectionOfQvlIni) {
  IniFile ini = IniFile::parse("[Device3]\nModule0=Balance\n[recorder]\nDatabase = /tmp/r.db\nEvery=250ms\n"
                               "Record1=3:Temp1,Temp2@0.5s\nRecord2=3:30500-30519\nMaxAge=7d\nMaxSize=64M\n"
                               "ReplyTimeout=2s\n");
  RecordSettings s;
  std::string error;
  ASSERT_TRUE(readRecorderSection(ini, s, error)) << error;
  EXPECT_EQ(s.database, "/tmp/r.db");
  EXPECT_EQ(s.everyMs, 250u);
  // Record1 and Record2 each become one selection, in key order.
  ASSERT_EQ(s.selections.size(), 2u);
  EXPECT_EQ(s.selections[0].intervalMs, 500u);
  EXPECT_EQ(s.selections[1].items[0].kind, ItemKind::kRange);
  EXPECT_EQ(s.retention.maxAgeMs, 7ull * 86400000);
  // Size suffixes are binary: 64M is 64 × 2^20 bytes.
  EXPECT_EQ(s.retention.maxBytes, 64ull << 20);
  EXPECT_EQ(s.replyTimeoutMs, 2000u);
  // Without Stale keys the bound is three intervals with a 10000 ms floor: 3 × 500 = 1500 rises to
  // 10000, while 3 × 5000 = 15000 stays as it is.
  EXPECT_EQ(s.stale.boundMs(3, "Temp1", 500), 10000) << "three intervals, at least 10 s";
  EXPECT_EQ(s.stale.boundMs(3, "Temp1", 5000), 15000);
  RecordSettings withBounds;
  // Stale sets a bound for every channel, and StaleN sets per-channel bounds for device N as
  // name:milliseconds pairs.
  ASSERT_TRUE(readRecorderSection(IniFile::parse("[Recorder]\nStale=20000\nStale3=Temp1:60000,30301:5000\n"),
                                  withBounds, error))
      << error;
  // The channel name is matched without regard to case, so "temp1" finds the Temp1 entry.
  EXPECT_EQ(withBounds.stale.boundMs(3, "temp1", 500), 60000);
  EXPECT_EQ(withBounds.stale.boundMs(3, "30301", 500), 5000);
  // A channel missing from Stale3 falls back to the Stale value.
  EXPECT_EQ(withBounds.stale.boundMs(3, "Temp2", 500), 20000);

  // Each bad value must be refused with an error that quotes the key and value as written.
  // Every=1ms fails although 250ms passes.
  struct Bad {
    const char *text;
    const char *names;
  } bad[] = {{"[Recorder]\nEvery=fast\n", "Every=fast"},
             {"[Recorder]\nRecord1=Temp1\n", "Record1=Temp1"},
             {"[Recorder]\nMaxSize=lots\n", "MaxSize=lots"},
             {"[Recorder]\nEvery=1ms\n", "Every=1ms"},
             {"[Recorder]\nStale=soon\n", "Stale=soon"},
             {"[Recorder]\nStale3=Temp1\n", "Stale3=Temp1"}};
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.text);
    RecordSettings t;
    EXPECT_FALSE(readRecorderSection(IniFile::parse(b.text), t, error));
    EXPECT_NE(error.find(b.names), std::string::npos) << error;
  }
  // A bare size is in bytes and 2G is 2 × 2^30; zero and the T suffix are refused.
  EXPECT_EQ(parseSize("500"), 500u);
  EXPECT_EQ(parseSize("2G"), 2ull << 30);
  EXPECT_FALSE(parseSize("0"));
  EXPECT_FALSE(parseSize("5T"));
}

// csvField leaves plain text alone and wraps text holding a comma, a quote or a newline in double
// quotes, doubling each inner quote.
TEST(Quoting, CsvFieldsAndGnuplotStrings) {
  EXPECT_EQ(csvField("21.5"), "21.5");
  EXPECT_EQ(csvField("a,b"), "\"a,b\"");
  EXPECT_EQ(csvField("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(csvField("two\nlines"), "\"two\nlines\"");
  // A unit from a device ends up in the plot script: it must stay one string.
  EXPECT_EQ(gnuplotQuoted("deg'C"), "'deg''C'");
  // Inner single quotes are doubled and the newline becomes a space, so the text cannot end the
  // quoted string or start a new script line.
  EXPECT_EQ(gnuplotQuoted("x'\nsystem 'rm -rf /'"), "'x'' system ''rm -rf /'''");
  // Backticks, dollar signs and backslashes pass through unchanged inside the single quotes.
  EXPECT_EQ(gnuplotQuoted("`date` $x \\n"), "'`date` $x \\n'");
}

} // namespace
} // namespace qvl::rec

namespace qvl::rec {
namespace {

// statusText takes the counters, the elapsed milliseconds, an optional total, the writer status
// and a width in characters.
TEST(StatusLine, ShowsTimeSamplesRateFailuresValuesAndProgress) {
  Counters c;
  c.samples = 250;
  c.failures = 7;
  c.failuresByCode = {{"105", 5}, {"router 6", 2}};
  c.last = {{"3:Flow", "1234"}, {"3:Temp1", "21.5/Warm"}};
  WriterStatus w;
  // 125000 ms prints as 00:02:05, and 250 samples over 125 s give 2.0/s. Failures appear as
  // codexcount and last values as key=value.
  EXPECT_EQ(statusText(c, 125000, std::nullopt, w, 200),
            "00:02:05  250 samples  2.0/s  failed 105x5 router 6x2  3:Flow=1234  3:Temp1=21.5/Warm");
  // With a total, a bar comes first: 30000 of 120000 is 25%, so 5 of 20 cells are filled. The line
  // is then cut at width 40, leaving only "25" of the sample count.
  EXPECT_EQ(statusText(c, 30000, 120000, w, 40), "[#####...............]  25% 00:00:30  25");
  w.failing = true;
  w.error = "the disk is full";
  w.waiting = 900;
  EXPECT_NE(statusText(c, 1000, std::nullopt, w, 200).find("NOT WRITING: the disk is full (900 waiting)"),
            std::string::npos);
  // Samples beyond the memory bound are counted on the line from then on.
  w.notKept = 42;
  EXPECT_NE(statusText(c, 1000, std::nullopt, w, 200).find("(900 waiting)  NOT KEPT: 42"), std::string::npos);
  // With no time elapsed the rate shows 0.0/s, and a total of 0 shows no bar.
  EXPECT_EQ(statusText(Counters{}, 0, 0, WriterStatus{}, 200).substr(0, 30), "00:00:00  0 samples  0.0/s");
}

} // namespace
} // namespace qvl::rec
