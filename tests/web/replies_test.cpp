// The readers of device replies and of what clients send: tables of replies as devices
// give them (with and without echo) and of inputs that must not reach a command line.
#include <gtest/gtest.h>

#include "services/web/replies.h"
#include "services/web/requests.h"

namespace qvl::web {
namespace {

// Each case gives parseSlots a reply and what must come of it: whether it parses, how many groups
// it yields, and the slot, type and channels of the last group. The third case shows that a DHW
// word may also stand between groups.
TEST(Replies, SlotsFromDhw) {
  struct Case {
    const char *reply;
    bool ok;
    size_t count;
    int lastSlot;
    const char *lastType;
    int lastChannels;
  } cases[] = {
      {"00 Balance 0 1 01 Thermo 0 2 05 Monitor 0 20", true, 3, 5, "Monitor", 20},
      {"DHW 03 Monitor 0 20", true, 1, 3, "Monitor", 20},
      {"DHW 00 A 0 1 DHW 29 B 0 99", true, 2, 29, "B", 99},
      {" ", true, 0, 0, "", 0},
      {"03 Monitor 1 20", false, 0, 0, "", 0},   // version other than 0
      {"03 Monitor 0", false, 0, 0, "", 0},      // a group cut short
      {"DHW failed", false, 0, 0, "", 0},
      {"x3 Monitor 0 20", false, 0, 0, "", 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.reply);
    auto slots = parseSlots(c.reply);
    // ASSERT ends the whole test, not just this case, so no later line reads a result whose
    // presence differs from the table.
    ASSERT_EQ(slots.has_value(), c.ok);
    if (!c.ok)
      continue;
    ASSERT_EQ(slots->size(), c.count);
    // A reply of blanks parses to an empty list, and back() on it would be undefined, so the case
    // ends here.
    if (c.count == 0)
      continue;
    EXPECT_EQ(slots->back().slot, c.lastSlot);
    EXPECT_EQ(slots->back().type, c.lastType);
    EXPECT_EQ(slots->back().channels, c.lastChannels);
  }
}

TEST(Replies, ShowAndDescribe) {
  // The value after U= comes back exactly as given, angle brackets and all.
  auto shown = parseShow("30100 N=Temp1 E=1 M=A O=0 S=1 U=<script>");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->number, "30100");
  EXPECT_EQ(shown->attributes['N'], "Temp1");
  EXPECT_EQ(shown->attributes['U'], "<script>");
  // Under echo the SHO word comes before the number, and an empty N= still gives an entry, with an
  // empty value.
  auto echoed = parseShow("SHO 30500 N= E=0 M=Z C=N");
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->attributes['N'], "");
  EXPECT_EQ(echoed->attributes['C'], "N");
  // A failure reply is refused, and so is a word that has no letter=value form.
  EXPECT_FALSE(parseShow("SHOW failed"));
  EXPECT_FALSE(parseShow("30100 garbage"));

  // parseDescribe takes access from the X word: XRW gives both flags, XW writable only, XR
  // readable only. A reply holding only the number is refused.
  struct Case {
    const char *reply;
    bool ok, readable, writable;
  } cases[] = {
      {"30500 XRW C DHL E01 MZ N O R00-19 S THLOP U W", true, true, true},
      {"DES 30200 XW E01 MA N U", true, false, true},
      {"30100 XR E01", true, true, false},
      {"DESCRIBE failed", false, false, false},
      {"30100", false, false, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.reply);
    auto a = parseDescribe(c.reply);
    ASSERT_EQ(a.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(a->readable, c.readable);
      EXPECT_EQ(a->writable, c.writable);
    }
  }
}

// The value text and its marks are split only when a number comes before them and at least one
// mark follows. "/Warm" and "21.5/" stay whole as non-numeric text. In "82.5/HOT\\COLD/30507" each
// mark's flag follows the sign before it: '/' gives high and '\\' gives low, so HOT and 30507 are
// high and COLD is low.
TEST(Replies, AlarmReadSplitsValueAndMarks) {
  struct Case {
    const char *reply;
    bool ok;
    const char *text;
    bool numeric;
    std::vector<std::pair<std::string, bool>> alarms;
  } cases[] = {
      {"21.5", true, "21.5", true, {}},
      {"21.5/Warm", true, "21.5", true, {{"Warm", true}}},
      {"82.5/HOT\\COLD/30507", true, "82.5", true, {{"HOT", true}, {"COLD", false}, {"30507", true}}},
      {"ARE 30100 21.5/Warm", true, "21.5", true, {{"Warm", true}}},
      {"+0123.41", true, "+0123.41", true, {}},
      {"OPEN", true, "OPEN", false, {}},
      {"/Warm", true, "/Warm", false, {}}, // marks alone are no value
      {"21.5/", true, "21.5/", false, {}},
      {"1 2", false, "", false, {}},
      {" ", true, "", false, {}}, // an output not written yet
      {"ARE 30200 1 2", false, "", false, {}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.reply);
    auto v = parseAlarmRead(c.reply);
    ASSERT_EQ(v.has_value(), c.ok);
    if (!c.ok)
      continue;
    EXPECT_EQ(v->text, c.text);
    EXPECT_EQ(v->number.has_value(), c.numeric);
    // The size check guards the indexed loop below against reading past v->alarms.
    ASSERT_EQ(v->alarms.size(), c.alarms.size());
    for (size_t i = 0; i < c.alarms.size(); ++i) {
      EXPECT_EQ(v->alarms[i].monitor, c.alarms[i].first);
      EXPECT_EQ(v->alarms[i].high, c.alarms[i].second);
    }
  }
}

TEST(Replies, AlarmListsAndPrefix) {
  // "-" is an empty list, whether or not the echoed ALA N or ALA M words come before it; an error
  // reply or an empty string gives no list at all.
  EXPECT_EQ(parseAlarmList("-"), std::vector<std::string>{});
  EXPECT_EQ(parseAlarmList("ALA N -"), std::vector<std::string>{});
  EXPECT_EQ(parseAlarmList("10500 OVERTEMP 10507"), (std::vector<std::string>{"10500", "OVERTEMP", "10507"}));
  EXPECT_EQ(parseAlarmList("ALA M 10500 10501"), (std::vector<std::string>{"10500", "10501"}));
  EXPECT_FALSE(parseAlarmList("ERROR 430;"));
  EXPECT_FALSE(parseAlarmList(""));

  // The two digits after FI= are taken as one character code: 33 gives '3' and 35 gives '5'. A
  // single digit is refused.
  EXPECT_EQ(parsePrefixByte("FI=33"), '3');
  EXPECT_EQ(parsePrefixByte("DCO FI=35"), '5');
  EXPECT_FALSE(parsePrefixByte("FI=3"));
  EXPECT_FALSE(parsePrefixByte("DCONFIG failed"));
}

// Blanks, commas, semicolons, line breaks and brackets fail both tests. A dot or an exponent
// passes as a value word but not as a channel word. Fourteen letters are already too long for a
// channel word, and 33 digits are too long for either.
TEST(Replies, OnlyOneWordReachesACommandLine) {
  struct Case {
    const char *text;
    bool channel, value;
  } cases[] = {
      {"Temp1", true, true},     {"30100", true, true},   {"12.5", false, true},  {"-3e2", false, true},
      {"", false, false},        {"a b", false, false},   {"a,b", false, false},  {"In;X", false, false},
      {"<script>", false, false}, {"A\nREAD", false, false}, {"ABCDEFGHIJKLMN", false, true},
      {"123456789012345678901234567890123", false, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isChannelWord(c.text), c.channel);
    EXPECT_EQ(isValueWord(c.text), c.value);
  }
  // The repeated Temp1 is dropped and first-seen order is kept. Empty items, blanks inside an item
  // and an empty list are refused, and a limit of 2 refuses three names.
  EXPECT_EQ(parseChannelList("Temp1,30100,Temp1", 4), (std::vector<std::string>{"Temp1", "30100"}));
  EXPECT_FALSE(parseChannelList("", 4));
  EXPECT_FALSE(parseChannelList("a,,b", 4));
  EXPECT_FALSE(parseChannelList("a,b c", 4));
  EXPECT_FALSE(parseChannelList("a,b,c", 2));
}

// A value is accepted as a number, which is rendered anew (1e300 becomes "1e+300"), or as a string
// holding one value word. Extra keys are ignored. Booleans, null, arrays, a non-string or missing
// channel, and a body that is not an object are all refused.
TEST(Bodies, WriteAndCommandBodiesBecomeWordsOfOneLine) {
  struct Case {
    const char *body;
    const char *value; // nullptr: refused
  } cases[] = {
      {R"({"channel":"Setpt","value":12.5})", "12.5"},
      {R"({"channel":"Setpt","value":42})", "42"},
      {R"({"channel":"Setpt","value":-3})", "-3"},
      {R"({"channel":"Setpt","value":1e300})", "1e+300"},
      {R"({"channel":"Setpt","value":"7"})", "7"},
      {R"({"channel":"Setpt","value":1,"note":"ignored"})", "1"},
      {R"({"channel":"Setpt","value":true})", nullptr},
      {R"({"channel":"Setpt","value":null})", nullptr},
      {R"({"channel":"Setpt","value":"1 CLEAR 30000"})", nullptr},
      {R"({"channel":"Setpt","value":"1,2"})", nullptr},
      {R"({"channel":"Setpt","value":[1]})", nullptr},
      {R"({"channel":"Set pt","value":1})", nullptr},
      {R"({"channel":5,"value":1})", nullptr},
      {R"({"value":1})", nullptr},
      {R"([1,2])", nullptr},
      {"", nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.body);
    std::string why;
    auto w = readWriteBody(c.body, why);
    // On refusal why holds the reason; it is printed when the outcome is not the one expected, and
    // it must never be empty.
    ASSERT_EQ(w.has_value(), c.value != nullptr) << why;
    if (w) {
      EXPECT_EQ(w->channel, "Setpt");
      EXPECT_EQ(w->value, c.value);
    } else {
      EXPECT_FALSE(why.empty());
    }
  }
  std::string why;
  EXPECT_EQ(readCommandBody(R"({"line":"READ Flow"})", why), "READ Flow");
  EXPECT_EQ(readCommandBody(R"({"line":"DEFINE 30101 U=<b>"})", why), "DEFINE 30101 U=<b>");
  EXPECT_FALSE(readCommandBody(R"({"line":"READ Flow\rCLEAR 30000"})", why));
  EXPECT_FALSE(readCommandBody(R"({"line":""})", why));
  // readCommandBody keeps a line as given but refuses a carriage return, an empty line or a
  // non-string. Its length bound sits at 150: 150 A's pass and 151 fail.
  EXPECT_FALSE(readCommandBody(R"({"line":")" + std::string(151, 'A') + "\"}", why));
  EXPECT_TRUE(readCommandBody(R"({"line":")" + std::string(150, 'A') + "\"}", why));
  EXPECT_FALSE(readCommandBody(R"({"line":["READ"]})", why));
  EXPECT_FALSE(readCommandBody(std::string(5000, ' '), why));
}

} // namespace
} // namespace qvl::web
