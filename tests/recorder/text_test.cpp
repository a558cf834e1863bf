// What the recorder reads from people and devices: selections, durations, times, the
// replies of READ/AREAD, SHOW, DCONFIG and DOPTIONS, value texts and [Recorder] settings.
#include <gtest/gtest.h>

#include "services/recorder/export_csv.h"
#include "services/recorder/plot.h"
#include "services/recorder/replies.h"
#include "services/recorder/selection.h"
#include "services/recorder/settings.h"
#include "services/recorder/status_line.h"

namespace qvl::rec {
namespace {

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
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Selection s;
    ASSERT_EQ(parseSelection(c.text, s), c.error);
    if (c.error != TextError::kOk)
      continue;
    EXPECT_EQ(s.device, c.device);
    std::vector<std::string> items;
    for (const Item &i : s.items)
      items.push_back(i.text);
    EXPECT_EQ(items, c.items);
    EXPECT_EQ(s.intervalMs, c.interval);
  }
}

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
  EXPECT_EQ(formatTime(1797311776250), "2026-12-15T05:16:16.250Z");
  EXPECT_EQ(formatTime(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(parseTime(formatTime(1797311776007)), 1797311776007);
}

ReplyForm form(const char *separator, bool echo = false) {
  ReplyForm f;
  f.separator = separator;
  f.prefix = "3";
  f.echo = echo;
  return f;
}

TEST(ReadReply, ValuesFailuresAndErrorRepliesInEveryForm) {
  using V = std::vector<std::string>;
  struct Case {
    const char *name;
    const char *reply;
    ReplyForm form;
    bool one;
    V values, numbers;
    bool failed;
    std::optional<int> error;
    bool understood;
  } cases[] = {
      {"twelve values in three items", "1 2 3 4 5 6 7 8 9 10 11 12", form(" "), false,
       {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}, {}, false, {}, true},
      {"comma inside items, blank between", "1,2,3,4,5 6,7", form(","), false, {"1", "2", "3", "4", "5", "6", "7"}, {},
       false, {}, true},
      {"two-byte separator", "1;;2;;3", form(";;"), false, {"1", "2", "3"}, {}, false, {}, true},
      {"third channel fails", "21.5 18.2 AREAD failed", form(" "), false, {"21.5", "18.2"}, {}, true, {}, true},
      {"failure joined by the separator", "21.5,18.2,AREAD,failed", form(","), false, {"21.5", "18.2"}, {}, true, {},
       true},
      {"first channel fails", "AREAD failed", form(" "), false, {}, {}, true, {}, true},
      {"error reply", "ERROR 313", form(" "), false, {}, {}, false, 313, true},
      {"error reply under a comma", "ERROR,30", form(","), false, {}, {}, false, 30, true},
      {"echo", "ARE 30100 21.5 ARE 30101 18.2/Warm", form(" ", true), false, {"21.5", "18.2/Warm"},
       {"30100", "30101"}, false, {}, true},
      {"echo and a failure", "ARE 30100 21.5 AREAD failed", form(" ", true), false, {"21.5"}, {"30100"}, true, {},
       true},
      {"echo with a word missing", "ARE 30100 21.5 ARE 30101", form(" ", true), false, {}, {}, false, {}, false},
      {"one value keeps its blanks", "OPEN 3", form(" "), true, {"OPEN 3"}, {}, false, {}, true},
      {"one value with echo", "ARE 30100 21.5\\Low", form(" ", true), true, {"21.5\\Low"}, {"30100"}, false, {}, true},
      {"one value that failed", "AREAD failed", form(" "), true, {}, {}, true, {}, true},
      {"glued failure", "AREADfailed", form(""), true, {}, {}, true, {}, true},
      {"glued echo", "ARE30100OPEN", form("", true), true, {"OPEN"}, {"30100"}, false, {}, true},
      {"glued error", "ERROR114", form(""), true, {}, {}, false, 114, true},
      {"echo turned on by another client", "ARE 30100 21.5", form(" "), true, {"21.5"}, {"30100"}, false, {}, true},
      {"echo turned on, a range", "ARE 30100 1 ARE 30101 2", form(" "), false, {"1", "2"}, {"30100", "30101"}, false,
       {}, true},
      {"echo turned off by another client", "21.5", form(" ", true), true, {"21.5"}, {}, false, {}, true},
      // The separator changed since it was asked: echo and failures still show it.
      {"new separator, echo", "ARE,30100,21.5", form(" "), true, {"21.5"}, {"30100"}, false, {}, true},
      {"new separator, echo, a range", "ARE,30100,1 ARE,30101,2", form(" "), false, {"1", "2"}, {"30100", "30101"},
       false, {}, true},
      {"new separator, failure", "AREAD,failed", form(" "), true, {}, {}, true, {}, true},
      {"new separator, error", "ERROR;;30", form(" "), false, {}, {}, false, 30, true},
      {"new separator, values: one word for two", "1234,812", form(" "), false, {"1234,812"}, {}, false, {}, true},
      {"a value ending in AREAD failed is no failure", "1 xAREAD failed", form(" "), false, {"1", "xAREAD", "failed"},
       {}, false, {}, true},
      {"READ's failure text is not AREAD's", "21.5 READ failed", form(" "), false, {"21.5", "READ", "failed"}, {},
       false, {}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ReadReply r = parseReadReply(c.reply, c.form, "AREAD", c.one);
    EXPECT_EQ(r.understood, c.understood);
    if (!c.understood)
      continue;
    EXPECT_EQ(r.values, c.values);
    EXPECT_EQ(r.numbers, c.numbers);
    EXPECT_EQ(r.failed, c.failed);
    EXPECT_EQ(r.errorCode, c.error);
  }
}

TEST(ReadReply, SeparatorsThatCouldBeInsideValuesAreNotSplitAt) {
  struct Case {
    const char *separator;
    bool splittable;
  } cases[] = {{" ", true}, {",", true}, {";", true}, {"\t", true}, {"", false}, {".", false}, {"-", false},
               {"/", false}, {"\\", false}, {"A", false}, {"0", false}, {"_", false}, {", ", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("'") + c.separator + "'");
    EXPECT_EQ(form(c.separator).rangesSplittable(), c.splittable);
  }
}

// Each is asked for one attribute or setting, so that the reply reads the same whatever
// the separator is, also an empty one.
TEST(DeviceReplies, ShowConfigAndOptions) {
  struct Show {
    const char *reply;
    ReplyForm form;
    char attribute;
    std::optional<std::pair<std::string, std::string>> got;
  } shows[] = {
      {"30100 N=Temp1", form(" "), 'N', std::make_pair("30100", "Temp1")},
      {"30100,U=degC", form(","), 'U', std::make_pair("30100", "degC")},
      {"30102N=", form(""), 'N', std::make_pair("30102", "")},
      {"30102E=0", form(""), 'E', std::make_pair("30102", "0")},
      {"SHO;;30100;;U=g/l", form(";;", true), 'U', std::make_pair("30100", "g/l")},
      {"SHOW failed", form(" "), 'N', std::nullopt},
      {"ERROR 300", form(" "), 'N', std::nullopt},
      {"301000 N=x", form(" "), 'N', std::nullopt},
      {"30100 U=C", form(" "), 'N', std::nullopt},
      {"", form(" "), 'N', std::nullopt},
  };
  for (const Show &c : shows) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(parseShowReply(c.reply, c.form, c.attribute), c.got);
  }

  ReplyForm f;
  ASSERT_TRUE(parseConfigReply("RP=2C", f));
  EXPECT_EQ(f.separator, ",");
  ASSERT_TRUE(parseConfigReply("FI=33", f));
  EXPECT_EQ(f.prefix, "3");
  ASSERT_TRUE(parseConfigReply("RP=00", f));
  EXPECT_EQ(f.separator, "");
  ASSERT_TRUE(parseConfigReply("DCO,RP=3B3B", f));
  EXPECT_EQ(f.separator, ";;");
  ASSERT_TRUE(parseConfigReply("DCORP=2E", f));
  EXPECT_EQ(f.separator, ".");
  EXPECT_FALSE(parseConfigReply("DCONFIG failed", f));
  EXPECT_FALSE(parseConfigReply("RP=2", f));

  ReplyForm o;
  ASSERT_TRUE(parseOptionsReply("DOP E=1 A=0 D=0", o));
  EXPECT_TRUE(o.echo);
  ASSERT_TRUE(parseOptionsReply("E=0,A=1,D=0", o));
  EXPECT_FALSE(o.echo);
  ASSERT_TRUE(parseOptionsReply("DOPE=1A=0D=0", o));
  EXPECT_TRUE(o.echo);
  EXPECT_FALSE(parseOptionsReply("ERROR 100", o));
}

TEST(Value, NumbersTextsAndAlarmMarks) {
  struct Case {
    const char *text;
    std::optional<double> number;
    const char *rest;
    const char *alarm;
  } cases[] = {
      {"21.5", 21.5, "", ""},
      {"+0123.41", 123.41, "", ""},
      {"-0.004000", -0.004, "", ""},
      {"1.5e+06", 1.5e6, "", ""},
      {"21.5/Warm", 21.5, "", "/Warm"},
      {"21.5/Warm\\Cold/30502", 21.5, "", "/Warm\\Cold/30502"},
      {"OPEN", std::nullopt, "OPEN", ""},
      {"OPEN/Warm", std::nullopt, "OPEN", "/Warm"},
      {"0x1A", std::nullopt, "0x1A", ""},
      {"inf", std::nullopt, "inf", ""},
      {"nan", std::nullopt, "nan", ""},
      {"12 g", std::nullopt, "12 g", ""},
      {"1/2", 1, "", "/2"},
      {"/Warm", std::nullopt, "/Warm", ""},
      {"", std::nullopt, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    SampleValue v = splitValue(c.text);
    EXPECT_EQ(v.number, c.number);
    EXPECT_EQ(v.text, c.rest);
    EXPECT_EQ(v.alarm, c.alarm);
  }
}

TEST(Settings, RecorderSectionOfQvlIni) {
  IniFile ini = IniFile::parse("[Device3]\nModule0=Balance\n[recorder]\nDatabase = /tmp/r.db\nEvery=250ms\n"
                               "Record1=3:Temp1,Temp2@0.5s\nRecord2=3:30500-30519\nMaxAge=7d\nMaxSize=64M\n"
                               "ReplyTimeout=2s\n");
  RecordSettings s;
  std::string error;
  ASSERT_TRUE(readRecorderSection(ini, s, error)) << error;
  EXPECT_EQ(s.database, "/tmp/r.db");
  EXPECT_EQ(s.everyMs, 250u);
  ASSERT_EQ(s.selections.size(), 2u);
  EXPECT_EQ(s.selections[0].intervalMs, 500u);
  EXPECT_EQ(s.selections[1].items[0].kind, ItemKind::kRange);
  EXPECT_EQ(s.retention.maxAgeMs, 7ull * 86400000);
  EXPECT_EQ(s.retention.maxBytes, 64ull << 20);
  EXPECT_EQ(s.replyTimeoutMs, 2000u);
  EXPECT_EQ(s.stale.boundMs(3, "Temp1", 500), 10000) << "three intervals, at least 10 s";
  EXPECT_EQ(s.stale.boundMs(3, "Temp1", 5000), 15000);
  RecordSettings withBounds;
  ASSERT_TRUE(readRecorderSection(IniFile::parse("[Recorder]\nStale=20000\nStale3=Temp1:60000,30301:5000\n"),
                                  withBounds, error))
      << error;
  EXPECT_EQ(withBounds.stale.boundMs(3, "temp1", 500), 60000);
  EXPECT_EQ(withBounds.stale.boundMs(3, "30301", 500), 5000);
  EXPECT_EQ(withBounds.stale.boundMs(3, "Temp2", 500), 20000);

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
  EXPECT_EQ(parseSize("500"), 500u);
  EXPECT_EQ(parseSize("2G"), 2ull << 30);
  EXPECT_FALSE(parseSize("0"));
  EXPECT_FALSE(parseSize("5T"));
}

TEST(Quoting, CsvFieldsAndGnuplotStrings) {
  EXPECT_EQ(csvField("21.5"), "21.5");
  EXPECT_EQ(csvField("a,b"), "\"a,b\"");
  EXPECT_EQ(csvField("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(csvField("two\nlines"), "\"two\nlines\"");
  // A unit from a device ends up in the plot script: it must stay one string.
  EXPECT_EQ(gnuplotQuoted("deg'C"), "'deg''C'");
  EXPECT_EQ(gnuplotQuoted("x'\nsystem 'rm -rf /'"), "'x'' system ''rm -rf /'''");
  EXPECT_EQ(gnuplotQuoted("`date` $x \\n"), "'`date` $x \\n'");
}

} // namespace
} // namespace qvl::rec

namespace qvl::rec {
namespace {

TEST(StatusLine, ShowsTimeSamplesRateFailuresValuesAndProgress) {
  Counters c;
  c.samples = 250;
  c.failures = 7;
  c.failuresByCode = {{"105", 5}, {"router 6", 2}};
  c.last = {{"3:Flow", "1234"}, {"3:Temp1", "21.5/Warm"}};
  WriterStatus w;
  EXPECT_EQ(statusText(c, 125000, std::nullopt, w, 200),
            "00:02:05  250 samples  2.0/s  failed 105x5 router 6x2  3:Flow=1234  3:Temp1=21.5/Warm");
  EXPECT_EQ(statusText(c, 30000, 120000, w, 40), "[#####...............]  25% 00:00:30  25");
  w.failing = true;
  w.error = "the disk is full";
  w.waiting = 900;
  EXPECT_NE(statusText(c, 1000, std::nullopt, w, 200).find("NOT WRITING: the disk is full (900 waiting)"),
            std::string::npos);
  EXPECT_EQ(statusText(Counters{}, 0, 0, WriterStatus{}, 200).substr(0, 30), "00:00:00  0 samples  0.0/s");
}

} // namespace
} // namespace qvl::rec
