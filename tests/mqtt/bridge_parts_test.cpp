// The bridge's parts that decide what is published and what runs: publish lists,
// payloads, the change filter, the command gate, alarm requests, the stale watch and the
// settings.
// Device replies are read by the client layer (tests/client/reply_shapes.json).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "platform/ini.h"
#include "services/mqtt/alarm_request.h"
#include "services/mqtt/change_filter.h"
#include "services/mqtt/command_gate.h"
#include "services/mqtt/command_topic.h"
#include "services/mqtt/payload.h"
#include "services/mqtt/publish_list.h"
#include "services/mqtt/settings.h"
#include "services/mqtt/stale_watch.h"
#include "tests/support/process.h"

namespace qvl::mqtt {
namespace {

// Each case gives the text, whether it parses, and the device, channel names, range and interval
// it must yield. A bare interval is seconds, so "@2" gives 2000 ms, "@1m" gives 60000 and "@0.5s"
// gives 500, and no "@" leaves 0. A numeric span such as "120500-120519" fills range and leaves
// channels empty, while "a-b" is refused.
TEST(PublishList, ReadsChannelsRangesAndIntervals) {
  struct Case {
    const char *text;
    bool ok;
    int16_t device;
    std::vector<std::string> channels;
    const char *range;
    uint32_t intervalMs;
  } cases[] = {
      {"3:Temp1,Temp2@0.5s", true, 3, {"Temp1", "Temp2"}, "", 500},
      {"3:30100", true, 3, {"30100"}, "", 0},
      {"12:120500-120519@250ms", true, 12, {}, "120500-120519", 250},
      {"3:Flow@2", true, 3, {"Flow"}, "", 2000},
      {"3:Flow@1m", true, 3, {"Flow"}, "", 60000},
      {"Temp1", false, 0, {}, "", 0},
      {"x:Temp1", false, 0, {}, "", 0},
      {"40000:Temp1", false, 0, {}, "", 0},
      {"3:", false, 0, {}, "", 0},
      {"3:Temp1,,Temp2", false, 0, {}, "", 0},
      {"3:Te/mp", false, 0, {}, "", 0},
      {"3:Temp1@0", false, 0, {}, "", 0},
      {"3:Temp1@-1s", false, 0, {}, "", 0},
      {"3:Temp1@2d", false, 0, {}, "", 0},
      {"3:a-b", false, 0, {}, "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    PublishList list;
    std::string why;
    // ASSERT ends this case on a mismatch and prints the reason the parser gave.
    ASSERT_EQ(parsePublishList(c.text, list, why), c.ok) << why;
    // A refused text only has to come with a reason; its fields are not compared.
    if (!c.ok) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(list.device, c.device);
    EXPECT_EQ(list.channels, c.channels);
    EXPECT_EQ(list.range, c.range);
    EXPECT_EQ(list.intervalMs, c.intervalMs);
  }
  std::vector<PublishList> lists;
  std::string why;
  // Entries are separated by blanks, and blanks at either end are passed over, so this yields
  // exactly two lists, the second for device 4.
  ASSERT_TRUE(parsePublishLists("  3:Temp1  4:40100-40104@1s ", lists, why));
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1].device, 4);
  // One unreadable entry fails the whole line, and the reason quotes the entry that failed.
  EXPECT_FALSE(parsePublishLists("3:Temp1 bad", lists, why));
  EXPECT_NE(why.find("bad"), std::string::npos);
}

TEST(Payload, NumbersTextsAndFailuresAreTold) {
  // The sample holds text, outcome, a third field and wall time. Numeric text becomes a JSON
  // number, time is the sample's wall time and good is the argument, and an empty error adds no
  // error key.
  EXPECT_EQ(valuePayload(Sample{"21.5", 0, 0, 1000}, "C", "", 1000, false),
            R"({"value":21.5,"time":1000,"outcome":0,"unit":"C","good":1000,"stale":false})");
  // The number is written from its value, not copied as text, so "0.004000" comes out as 0.004.
  EXPECT_EQ(valuePayload(Sample{"0.004000", 0, 0, 1}, "", "", 1, false),
            R"({"value":0.004,"time":1,"outcome":0,"unit":"","good":1,"stale":false})");
  EXPECT_EQ(valuePayload(Sample{"OPEN \"A\"", 0, 0, 1}, "", "", 1, false),
            R"({"value":"OPEN \"A\"","time":1,"outcome":0,"unit":"","good":1,"stale":false})");
  // A failed read never carries a value, whatever text came with it; it tells when the
  // value was last read good, or null when never.
  EXPECT_EQ(valuePayload(Sample{"READ failed", 105, 0, 7}, "g", "the exchange failed", 5, true),
            R"({"value":null,"time":7,"outcome":105,"error":"the exchange failed","unit":"g","good":5,"stale":true})");
  // An outcome of -1 is written as null and the sample's third field appears as router; a good
  // time of 0 means never read good and gives null.
  EXPECT_EQ(valuePayload(Sample{"", -1, 5, 1}, "", "lost", 0, true),
            R"({"value":null,"time":1,"outcome":null,"router":5,"error":"lost","unit":"","good":null,"stale":true})");
  // Texts that only look like numbers to strtod stay texts; bytes outside ASCII are escaped.
  for (const char *text : {"inf", "nan", "0x10", " 5", "5 ", "1e999"})
    EXPECT_FALSE(numberOf(text)) << text;
  std::string out;
  appendJsonString(out, std::string("a\x01\xe9\n", 4));
  EXPECT_EQ(out, R"("a\u0001\u00e9\n")");
}

TEST(Payload, AnAlarmKeepsStateAndTimeAndTellsItsOperatorState) {
  // The alarm is active and shelved, so state reports tripped from active while alarm carries the
  // operator state's name; time comes from changedMs and since from sinceMs.
  alarms::Alarm a;
  a.device = 3;
  a.monitor = "30500";
  a.name = "HOT";
  a.input = "30200";
  a.kind = "high";
  a.limit = 60;
  a.value = 70.5;
  a.state = alarms::State::kShelved;
  a.active = true;
  a.sinceMs = 1000;
  a.changedMs = 2000;
  a.shelvedUntilMs = 3000;
  a.user = "alice";
  a.comment = "Kühlung \"aus\"";
  // Key order is fixed, the limit 60 is written as 60.0, and UTF-8 in the comment passes through
  // as its own bytes with only the quotes escaped.
  EXPECT_EQ(alarmPayload(a),
            R"({"state":"tripped","time":2000,"alarm":"shelved","since":1000,"monitor":"30500","name":"HOT",)"
            R"("input":"30200","kind":"high","limit":60.0,"value":70.5,"shelvedUntil":3000,"user":"alice",)"
            "\"comment\":\"K\xc3\xbchlung \\\"aus\\\"\"}");
  // What is not known is null; a clear alarm says so as without the book.
  alarms::Alarm bare;
  // Left at their defaults, name, input, kind, limit, value, shelvedUntil and user are written as
  // null and both times as 0, and an inactive alarm reports clear.
  bare.monitor = "30501";
  bare.state = alarms::State::kReturned;
  // The lone 0xFF byte is not valid UTF-8 and is replaced by U+FFFD, the bytes EF BF BD in the
  // expected payload.
  bare.comment = std::string("bad \xff byte");
  EXPECT_EQ(alarmPayload(bare),
            R"({"state":"clear","time":0,"alarm":"returned","since":0,"monitor":"30501","name":null,"input":null,)"
            R"("kind":null,"limit":null,"value":null,"shelvedUntil":null,"user":null,"comment":"bad )"
            "\xef\xbf\xbd byte\"}");
}

TEST(ChangeFilter, PublishesFirstChangesAndHeartbeats) {
  // Deadband 0.5 and a heartbeat of 10000 ms. admit takes a key, a sample and the current
  // milliseconds, and each key keeps its own last published sample.
  ChangeFilter filter(0.5, 10000);
  auto sample = [](const char *text, int32_t outcome = 0) { return Sample{text, outcome, 0, 0}; };
  EXPECT_TRUE(filter.admit("3/T", sample("20.0"), 0));
  EXPECT_FALSE(filter.admit("3/T", sample("20.4"), 100));  // inside the deadband
  EXPECT_TRUE(filter.admit("3/T", sample("20.6"), 200));   // beyond it, from the last published
  // The same value 8800 ms after the publish at 200 is neither a change nor yet due as a
  // heartbeat.
  EXPECT_FALSE(filter.admit("3/T", sample("20.6"), 9000));
  EXPECT_TRUE(filter.admit("3/T", sample("20.6"), 10200)); // alive every 10 s
  EXPECT_TRUE(filter.admit("3/T", sample("", 105), 10300)); // a failure is news
  // The same failure a second time is no longer news and is held back.
  EXPECT_FALSE(filter.admit("3/T", sample("", 105), 10400));
  EXPECT_TRUE(filter.admit("3/T", sample("20.6"), 10500)); // and so is the recovery
  // A key seen for the first time is admitted, and texts that are not numbers pass on any
  // difference, such as OPEN to SHUT.
  EXPECT_TRUE(filter.admit("3/S", sample("OPEN"), 0));
  EXPECT_TRUE(filter.admit("3/S", sample("SHUT"), 1));
  // Across the 32-bit wrap of the millisecond count.
  ChangeFilter wrap(0, 1000);
  // This first sample on the key comes 256 ms before the count wraps.
  EXPECT_TRUE(wrap.admit("k", sample("1"), 0xFFFFFF00u));
  // 0xF0 is 240 ms after the first sample, short of the 1000 ms heartbeat.
  EXPECT_FALSE(wrap.admit("k", sample("1"), 0xFFFFFFF0u));
  // 0x400 after the wrap is 256 + 1024 = 1280 ms on in unsigned arithmetic, so the heartbeat is
  // due.
  EXPECT_TRUE(wrap.admit("k", sample("1"), 0x00000400u));
  // Deadband 0: any numeric change.
  EXPECT_TRUE(wrap.admit("k", sample("1.0000001"), 0x00000401u));
}

TEST(CommandGate, OnlyListedCommandWordsPass) {
  std::set<std::string> allowed;
  std::string why;
  // Words split on commas and blanks, are upper-cased and are cut to their first three letters:
  // READ gives REA, aread gives ARE and SHOW gives SHO.
  ASSERT_TRUE(CommandGate::parseAllowList("READ, aread SHOW", allowed, why));
  EXPECT_EQ(allowed, (std::set<std::string>{"ARE", "REA", "SHO"}));
  // A word with a digit, or one shorter than three letters, fails the whole list.
  EXPECT_FALSE(CommandGate::parseAllowList("READ,WR1TE", allowed, why));
  EXPECT_FALSE(CommandGate::parseAllowList("RE", allowed, why));
  ASSERT_TRUE(CommandGate::parseAllowList("READ,SHOW", allowed, why));
  // Rebuilt from READ and SHOW, the gate passes lines whose first three letters, in any case, are
  // REA or SHO, and a leading comma is passed over; 1READ, R EAD, RE and the empty line are
  // refused.
  CommandGate gate(allowed);
  struct Case {
    const char *line;
    bool allowed;
  } cases[] = {
      {"READ Temp1", true},  {"read 30100-30104", true}, {"REAXYZ Temp1", true}, {",SHOW Temp1", true},
      {"WRITE Valve 1", false}, {"DEFINE 30100 N=X", false}, {"RE", false}, {"", false},
      {"1READ", false},       {"R EAD", false},           {"CHW 5 NONE", false},  {"  WRI Valve 1", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(gate.allows(c.line), c.allowed);
  }
}

TEST(CommandGate, ARedeliveryIsAnsweredFromTheKeptAnswer) {
  // The second argument keeps at most two answers, so storing the third, for c, pushes out the
  // oldest, for a.
  CommandGate gate({"REA"}, 2);
  // A key is made from the response topic and the correlation data; a different correlation or a
  // different topic gives a different key.
  std::string a = *CommandGate::key("reply/x", "1"), b = *CommandGate::key("reply/x", "2"),
              c = *CommandGate::key("reply/y", "1");
  EXPECT_EQ(gate.arrive(a), CommandGate::Seen::New);
  // A second arrival before an answer is stored reports the command as still running.
  EXPECT_EQ(gate.arrive(a), CommandGate::Seen::Running);
  gate.answered(a, Answer{"21.5", 0, 0, "", {}});
  EXPECT_EQ(gate.arrive(a), CommandGate::Seen::Answered);
  // A redelivery after the answer can be served the kept reply, text 21.5.
  EXPECT_EQ(gate.answer(a)->text, "21.5");
  EXPECT_EQ(gate.arrive(b), CommandGate::Seen::New);
  gate.answered(b, Answer{});
  EXPECT_EQ(gate.arrive(c), CommandGate::Seen::New); // same correlation, other requester
  gate.answered(c, Answer{});
  // Answers for a, b and c were stored in turn with room for only two, so a's answer is gone.
  EXPECT_EQ(gate.answer(a), nullptr); // the oldest answer gave way
  EXPECT_EQ(gate.arrive(a), CommandGate::Seen::New);
  // forget drops the running mark set by the arrival above, so the next arrival is new rather than
  // Running.
  gate.forget(a);
  EXPECT_EQ(gate.arrive(a), CommandGate::Seen::New);
}

TEST(CommandGate, ARequestWithoutCorrelationDataIsNeverARedelivery) {
  // mosquitto_rr without -D sends none: two such requests on one response topic are two
  // commands, and neither may be answered with the other's reply.
  EXPECT_FALSE(CommandGate::key("reply/me", ""));
  EXPECT_TRUE(CommandGate::key("reply/me", std::string(1, '\0'))); // correlation data may be any bytes
}

TEST(CommandTopic, OnlyTheCanonicalDeviceNumberNamesADevice) {
  struct Case {
    const char *topic;
    const char *level;
    int device; // -1: none
  } cases[] = {
      {"qvl/lab/3/command", "3", 3},       {"qvl/lab/0/command", "0", 0},
      {"qvl/lab/32767/command", "32767", 32767},
      {"qvl/lab/03/command", "03", -1},    {"qvl/lab/003/command", "003", -1},
      {"qvl/lab/00/command", "00", -1},    {"qvl/lab/3abc/command", "3abc", -1},
      {"qvl/lab/+3/command", "+3", -1},    {"qvl/lab/-3/command", "-3", -1},
      {"qvl/lab/ 3/command", " 3", -1},    {"qvl/lab/32768/command", "32768", -1},
      {"qvl/lab/123456/command", "123456", -1},
      {"qvl/lab//command", "", -1},        {"qvl/lab/3/status", "", -1},
      {"qvl/other/3/command", "", -1},     {"qvl/lab3/command", "", -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.topic);
    // level is the text between the prefix and /command, and device is set only for a plain
    // decimal from 0 to 32767 with no leading zero, sign or blank; 32768 and 123456 lie outside
    // that range.
    CommandTopic topic = commandTopic(c.topic, "qvl/lab");
    EXPECT_EQ(topic.level, c.level);
    EXPECT_EQ(topic.device ? *topic.device : -1, c.device);
  }
}

TEST(AlarmTopic, TheDeviceAsWrittenAndOneActionLevel) {
  struct Case {
    const char *topic;
    bool matches;
    const char *level;
    int device; // -1: none
    const char *action;
  } cases[] = {
      {"qvl/lab/3/alarms/acknowledge", true, "3", 3, "acknowledge"},
      {"qvl/lab/32767/alarms/shelve", true, "32767", 32767, "shelve"},
      {"qvl/lab/03/alarms/shelve", true, "03", -1, "shelve"},
      {"qvl/lab/3x/alarms/unshelve", true, "3x", -1, "unshelve"},
      {"qvl/lab/3/alarms/silence", true, "3", 3, "silence"}, // read; refused as no action
      {"qvl/lab/3/alarms/", false, "", -1, ""},
      {"qvl/lab/3/alarms", false, "", -1, ""},
      {"qvl/lab/3/alarms/shelve/more", false, "", -1, ""},
      {"qvl/lab/3/alarm/HOT", false, "", -1, ""},
      {"qvl/lab/3/command", false, "", -1, ""},
      {"qvl/other/3/alarms/shelve", false, "", -1, ""},
      {"qvl/lab3/alarms/shelve", false, "", -1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.topic);
    // A topic matches only as prefix/level/alarms/action with exactly one non-empty action level;
    // the level is kept as written even when it names no device, and the action word is not
    // checked here.
    std::optional<AlarmTopic> topic = alarmTopic(c.topic, "qvl/lab");
    ASSERT_EQ(topic.has_value(), c.matches);
    if (!topic)
      continue;
    EXPECT_EQ(topic->level, c.level);
    EXPECT_EQ(topic->device ? *topic->device : -1, c.device);
    EXPECT_EQ(topic->action, c.action);
  }
  // A command topic is not read as an alarm topic, nor an alarm topic as a command's.
  EXPECT_FALSE(commandTopic("qvl/lab/3/alarms/shelve", "qvl/lab").device);
}

// A request must be a JSON object whose alarm is a non-empty string without a slash. Comment, when
// given, is a string of at most 500 characters on one line, minutes is a number, null counts as
// absent, and unknown keys such as extra are ignored.
TEST(AlarmRequest, ThePayloadReadsOrIsRefusedWithAReason) {
  struct Case {
    std::string payload;
    bool reads;
    const char *alarm, *comment;
    std::optional<double> minutes;
    const char *why; // a word of the reason when it does not read
  } cases[] = {
      {R"({"alarm":"HOT"})", true, "HOT", "", std::nullopt, ""},
      {R"({"alarm":"30500","comment":"seen","minutes":30})", true, "30500", "seen", 30.0, ""},
      {R"({"alarm":"HOT","minutes":0.5,"extra":[1,2]})", true, "HOT", "", 0.5, ""},
      {R"({"alarm":"HOT","comment":null,"minutes":null})", true, "HOT", "", std::nullopt, ""},
      {R"({"alarm":"HOT","comment":"Kühlung"})", true, "HOT", "Kühlung", std::nullopt, ""},
      {"HOT", false, "", "", std::nullopt, "JSON"},
      {"", false, "", "", std::nullopt, "JSON"},
      {R"(["HOT"])", false, "", "", std::nullopt, "JSON"},
      {R"({"alarm":"HOT")", false, "", "", std::nullopt, "JSON"},
      {R"({"comment":"x"})", false, "", "", std::nullopt, "alarm"},
      {R"({"alarm":30500})", false, "", "", std::nullopt, "alarm"},
      {R"({"alarm":"HOT/1"})", false, "", "", std::nullopt, "alarm"},
      {R"({"alarm":""})", false, "", "", std::nullopt, "alarm"},
      {R"({"alarm":"HOT","comment":"two\nlines"})", false, "", "", std::nullopt, "comment"},
      {R"({"alarm":"HOT","comment":7})", false, "", "", std::nullopt, "comment"},
      {R"({"alarm":"HOT","comment":")" + std::string(501, 'c') + "\"}", false, "", "", std::nullopt, "comment"},
      {R"({"alarm":"HOT","minutes":"30"})", false, "", "", std::nullopt, "minutes"},
      {R"({"alarm":"HOT","minutes":true})", false, "", "", std::nullopt, "minutes"},
      {R"({"alarm":"HOT","comment":")" + std::string(4100, 'c') + "\"}", false, "", "", std::nullopt, "4096"},
      {std::string(100000, '['), false, "", "", std::nullopt, "4096"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.payload.substr(0, 60));
    AlarmRequest r;
    std::string why;
    ASSERT_EQ(parseAlarmRequest(c.payload, r, why), c.reads) << why;
    if (!c.reads) {
      // A refusal is checked only for one word of its reason. A payload over 4096 bytes is refused
      // on its size before its fields are read, whether it holds a long comment or deep nesting.
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
      continue;
    }
    EXPECT_EQ(r.alarm, c.alarm);
    EXPECT_EQ(r.comment, c.comment);
    EXPECT_EQ(r.minutes, c.minutes);
  }
}

TEST(AlarmRequest, AShelvingLastsAboveZeroAndAtMostTheLongestAllowed) {
  // 480 minutes is 28800000 ms, the longest shelving these cases allow.
  constexpr int64_t kMost = 480 * 60000;
  struct Case {
    std::optional<double> minutes;
    std::optional<int64_t> ms;
  } cases[] = {
      {30.0, 1800000},   {0.5, 30000},      {480.0, kMost}, {0.00001, 1}, // rounded, never to nothing
      {std::nullopt, std::nullopt}, {0.0, std::nullopt}, {-5.0, std::nullopt}, {480.001, std::nullopt},
      {1e300, std::nullopt}, {0.000001, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.minutes ? std::to_string(*c.minutes) : "none");
    // Minutes are multiplied by 60000 and rounded. 0.00001 is 0.6 ms and rounds to 1, while
    // 0.000001 is 0.06 ms and rounds to 0, which is refused like zero, a negative, 480.001
    // (28800060 ms, over kMost) or 1e300.
    EXPECT_EQ(shelveMs(c.minutes, kMost), c.ms);
  }
}

TEST(AlarmRequest, TheUserIsTheClaimedOneElseTheResponseTopicsClient) {
  struct Case {
    const char *user, *responseTopic;
    bool reads;
    const char *who;
  } cases[] = {
      {"alice", "qvl-client/abc/reply", true, "alice"},
      {"", "qvl-client/abc/reply", true, "abc"},
      {"", "reply/bob", true, "bob"},
      {"", "solo", true, "mqtt"},
      {"", "reply//x", true, "mqtt"},
      {"", "reply/", true, "mqtt"},
      {"two\nlines", "reply/bob", false, ""},
      {"", "", true, "mqtt"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.responseTopic);
    Request r;
    r.user = c.user;
    r.responseTopic = c.responseTopic;
    std::string who, why;
    // A claimed user property wins. Without one, the requester is the second level of the response
    // topic, and mqtt is used when that level is missing or empty. A claimed user with a line
    // break is refused.
    ASSERT_EQ(requesterOf(r, who, why), c.reads) << why;
    if (c.reads) {
      EXPECT_EQ(who, c.who);
    }
  }
  // A user property one character over kMostUser is refused, and the reason names the user
  // property.
  Request longUser;
  longUser.user = std::string(kMostUser + 1, 'u');
  std::string who, why;
  EXPECT_FALSE(requesterOf(longUser, who, why));
  EXPECT_NE(why.find("user property"), std::string::npos);
}

TEST(StaleWatch, AValueTurnsStaleOnTheClockAndLiveWithTheNextGoodRead) {
  constexpr uint64_t t0 = 1'700'000'000'000;
  StaleWatch watch;
  // watch takes the topic, the bound in ms, the unit and the current time; here T may go 1000 ms
  // without a good read.
  watch.watch("qvl/lab/3/value/T", 1000, "degC", t0);
  Sample good{"21.5", 0, 0, t0 + 100};
  // read returns true only when the sample must be published at once, and a first good read does
  // not need that.
  EXPECT_FALSE(watch.read("qvl/lab/3/value/T", good));
  StaleWatch::Mark mark = watch.published("qvl/lab/3/value/T", good, t0 + 100);
  EXPECT_EQ(mark.goodMs, t0 + 100);
  EXPECT_FALSE(mark.stale);
  // The value falls due just past good time plus bound: t0+100+1000+1 minus t0+600 is 501 ms.
  EXPECT_EQ(watch.untilNext(t0 + 600), std::optional<uint64_t>(501));
  EXPECT_TRUE(watch.due(t0 + 1100).empty()); // at the bound, not beyond it
  // A good read that was not published (the value did not change) still counts.
  EXPECT_FALSE(watch.read("qvl/lab/3/value/T", Sample{"21.51", 0, 0, t0 + 300}));
  // The unpublished good read at t0+300 moved the bound to t0+1300, so t0+1101 brings nothing.
  EXPECT_TRUE(watch.due(t0 + 1101).empty());
  // Busy reads are no good reads: the value passes its bound and is told once, with its
  // last good read.
  EXPECT_FALSE(watch.read("qvl/lab/3/value/T", Sample{"", 114, 0, t0 + 900}));
  // The busy read at t0+900 did not refresh the good time, so at t0+1301 the value is due,
  // carrying its last good sample and marked stale.
  std::vector<StaleWatch::Due> due = watch.due(t0 + 1301);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].topic, "qvl/lab/3/value/T");
  EXPECT_EQ(due[0].sample.text, "21.51");
  EXPECT_EQ(due[0].sample.wallMs, t0 + 300);
  EXPECT_EQ(due[0].unit, "degC");
  EXPECT_EQ(due[0].mark.goodMs, t0 + 300);
  EXPECT_TRUE(due[0].mark.stale);
  // Once told stale, the value is not told again, and untilNext has nothing left to wait for.
  EXPECT_TRUE(watch.due(t0 + 5000).empty());
  EXPECT_FALSE(watch.untilNext(t0 + 5000));
  // A failed read keeps the old good time; the value stays stale.
  Sample failed{"", 105, 0, t0 + 5000};
  EXPECT_FALSE(watch.read("qvl/lab/3/value/T", failed));
  mark = watch.published("qvl/lab/3/value/T", failed, t0 + 5000);
  // Publishing a failed sample keeps the last good time, t0+300, and marks the value stale.
  EXPECT_EQ(mark.goodMs, t0 + 300);
  EXPECT_TRUE(mark.stale);
  // The next good read is to be published at once, live.
  Sample again{"21.5", 0, 0, t0 + 6000};
  EXPECT_TRUE(watch.read("qvl/lab/3/value/T", again));
  mark = watch.published("qvl/lab/3/value/T", again, t0 + 6000);
  EXPECT_EQ(mark.goodMs, t0 + 6000);
  EXPECT_FALSE(mark.stale);
  // read says true only on the way back from stale; the same sample read a second time gives
  // false.
  EXPECT_FALSE(watch.read("qvl/lab/3/value/T", again));
  // Learnt again (the device came back), the value keeps its good time.
  watch.watch("qvl/lab/3/value/T", 2000, "degC", t0 + 6500);
  // Re-watching keeps the good time t0+6000, so with the new 2000 ms bound, 6000+2000+1-6500 gives
  // 1501 ms.
  EXPECT_EQ(watch.untilNext(t0 + 6500), std::optional<uint64_t>(1501));
}

TEST(StaleWatch, AValueNeverReadGoodIsToldStaleOnceItsBoundPassed) {
  constexpr uint64_t t0 = 1'700'000'000'000;
  StaleWatch watch;
  watch.watch("b", 1000, "", t0);
  EXPECT_FALSE(watch.untilNext(t0)); // nothing read yet, nothing to tell
  EXPECT_FALSE(watch.read("b", Sample{"", 114, 0, t0 + 10}));
  // Without any good read the bound runs from the watch at t0: t0+1000+1 minus t0+10 is 991.
  EXPECT_EQ(watch.untilNext(t0 + 10), std::optional<uint64_t>(991));
  EXPECT_TRUE(watch.due(t0 + 1000).empty());
  std::vector<StaleWatch::Due> due = watch.due(t0 + 1001);
  ASSERT_EQ(due.size(), 1u);
  // The due entry carries the last busy sample, outcome 114, and a good time of 0 for never.
  EXPECT_EQ(due[0].sample.outcome, 114);
  EXPECT_EQ(due[0].mark.goodMs, 0u);
  EXPECT_TRUE(due[0].mark.stale);
  // A failure published before any good read says stale at once.
  watch.watch("f", 1000, "", t0);
  EXPECT_TRUE(watch.published("f", Sample{"", 105, 0, t0 + 5}, t0 + 5).stale);
  // Having already been published stale, f is not listed as due again.
  EXPECT_TRUE(watch.due(t0 + 2000).empty());
}

TEST(Settings, TheIniSectionAndItsMistakes) {
  Settings s;
  std::string why;
  IniFile ini = IniFile::parse("[MQTT]\nBroker=broker.lab:1884\nSite=hall2\nPublish=3:Temp1@2s 4:Flow\n"
                               "Every=30\nPoll=500ms\nDeadband=0.1\nAllow=READ,SHOW\nKeepalive=20\n"
                               "[Device3]\nModule0=Balance\n[Device4]\n[DeviceX]\n[Device12]\n");
  // Broker gives host and port, and a bare Every is seconds, so 30 gives 30000 ms, while Poll
  // takes a unit. Allow keeps three-letter words. configuredDevices lists the numbered [DeviceN]
  // sections in file order, empty ones included and DeviceX skipped.
  ASSERT_TRUE(applyIni(ini, s, why)) << why;
  EXPECT_EQ(s.host, "broker.lab");
  EXPECT_EQ(s.brokerPort(), 1884);
  EXPECT_EQ(s.site, "hall2");
  EXPECT_EQ(s.publish.size(), 2u);
  EXPECT_EQ(s.everyMs, 30000u);
  EXPECT_EQ(s.pollMs, 500u);
  EXPECT_EQ(s.allowed, (std::set<std::string>{"REA", "SHO"}));
  EXPECT_EQ(s.keepaliveS, 20);
  EXPECT_EQ(configuredDevices(ini), (std::vector<int16_t>{3, 4, 12}));
  // Three polls of 500 ms make 1500 ms, below the 10000 ms floor, so the floor becomes the bound.
  EXPECT_EQ(s.stale.boundMs(3, "Temp1", 500), 10000); // three polls, at least 10 s
  Settings bounded;
  ASSERT_TRUE(applyIni(IniFile::parse("[MQTT]\nStale=1500\nStale3=Temp1:500,30101:700\n"), bounded, why)) << why;
  // Stale is the default bound and StaleN gives per-channel bounds for device N. Channel names
  // match in any case, and an unlisted channel falls back to 1500.
  EXPECT_EQ(bounded.stale.boundMs(3, "temp1", 1000), 500);
  EXPECT_EQ(bounded.stale.boundMs(3, "30101", 1000), 700);
  EXPECT_EQ(bounded.stale.boundMs(3, "Temp2", 1000), 1500);
  for (const char *bad : {"Broker=:1883", "Broker=host:99999", "Every=soon", "Deadband=-1", "Allow=READ,1",
                          "Keepalive=1", "Publish=3", "Stale=soon", "Stale3=Temp1", "StaleX=Temp1:5"}) {
    SCOPED_TRACE(bad);
    Settings t;
    // Each bad line, alone in [MQTT], is refused with a reason that names the section.
    EXPECT_FALSE(applyIni(IniFile::parse(std::string("[MQTT]\n") + bad + "\n"), t, why));
    EXPECT_NE(why.find("[MQTT]"), std::string::npos);
  }
  // A site may not be empty or hold a slash, +, # or a tab.
  for (const char *site : {"", "a/b", "a+", "#", "tab\there"})
    EXPECT_FALSE(validSite(site)) << site;
  EXPECT_TRUE(validSite("hall-2.north"));
  // Alarm states go where the recorder records, unless the bridge is given a database.
  Settings db;
  // Database falls back to the Database of [Recorder] unless [MQTT] has its own, which wins on the
  // second apply into the same settings.
  ASSERT_TRUE(applyIni(IniFile::parse("[Recorder]\nDatabase=/var/lib/qvl/rec.db\n[MQTT]\nSite=x\n"), db, why));
  EXPECT_EQ(db.database, "/var/lib/qvl/rec.db");
  ASSERT_TRUE(applyIni(IniFile::parse("[Recorder]\nDatabase=/var/lib/qvl/rec.db\n[MQTT]\nDatabase=/tmp/own.db\n"),
                       db, why));
  EXPECT_EQ(db.database, "/tmp/own.db");
  Settings none;
  // By default there are no alarm actions, and the longest shelving is 480 minutes.
  EXPECT_TRUE(none.alarmActions.empty()) << "alarm actions are off until allowed";
  EXPECT_EQ(none.maxShelveMs, 480 * 60000);
  Settings acts;
  ASSERT_TRUE(applyIni(IniFile::parse("[MQTT]\nAlarmActions=Acknowledge, shelve\n[Alarms]\nMaxShelveMinutes=90.5\n"),
                       acts, why))
      << why;
  // Action names are lowercased and the blank after the comma is dropped; 90.5 minutes is 90.5 x
  // 60000 = 5430000 ms.
  EXPECT_EQ(acts.alarmActions, (std::set<std::string>{"acknowledge", "shelve"}));
  EXPECT_EQ(acts.maxShelveMs, 5430000);
  for (const char *bad : {"[MQTT]\nAlarmActions=acknowledge,silence\n", "[Alarms]\nMaxShelveMinutes=0\n",
                          "[Alarms]\nMaxShelveMinutes=-3\n", "[Alarms]\nMaxShelveMinutes=soon\n",
                          "[Alarms]\nMaxShelveMinutes=nan\n", "[Alarms]\nMaxShelveMinutes=1e12\n"}) {
    SCOPED_TRACE(bad);
    Settings t;
    // An unknown action, or a longest shelving that is zero, negative, not a number, nan or 1e12,
    // is refused with a reason naming its key.
    EXPECT_FALSE(applyIni(IniFile::parse(bad), t, why));
    EXPECT_TRUE(why.find("AlarmActions") != std::string::npos || why.find("MaxShelveMinutes") != std::string::npos)
        << why;
  }
  Settings tls;
  tls.caFile = "ca.crt";
  // With a CA file set and no port given, the broker port is 8883.
  EXPECT_EQ(tls.brokerPort(), 8883);
}

TEST(Settings, APasswordFileOthersCanReadIsRefused) {
  test::ScratchDir dir;
  dir.write("pw", "secret\nignored\n");
  std::string password, why;
  ::chmod(dir.file("pw").c_str(), 0644);
  // Mode 0644 lets others read the file, so it is refused; the reason names 0600 and never
  // contains the password.
  EXPECT_FALSE(readPasswordFile(dir.file("pw"), password, why));
  EXPECT_NE(why.find("0600"), std::string::npos);
  EXPECT_EQ(why.find("secret"), std::string::npos);
  ::chmod(dir.file("pw").c_str(), 0600);
  // At mode 0600 the file is read, and only its first line becomes the password.
  ASSERT_TRUE(readPasswordFile(dir.file("pw"), password, why)) << why;
  EXPECT_EQ(password, "secret");
  dir.write("empty", "\n");
  ::chmod(dir.file("empty").c_str(), 0600);
  // A file whose first line is empty, a missing file and a directory are all refused.
  EXPECT_FALSE(readPasswordFile(dir.file("empty"), password, why));
  EXPECT_FALSE(readPasswordFile(dir.file("missing"), password, why));
  EXPECT_FALSE(readPasswordFile(dir.path(), password, why));
}

} // namespace
} // namespace qvl::mqtt
