// What clients send: inputs that must not reach a command line, and the bodies of
// writes and commands.
#include <gtest/gtest.h>

#include "services/web/requests.h"
#include "services/web/words.h"

namespace qvl::web {
namespace {

// The table brackets the two word kinds: a channel word passes for "Temp1" and "30100" but not for
// "12.5" or "-3e2", which only a value word takes; empty text, blanks, commas, semicolons, angle
// brackets and line breaks fail both; the 14-letter word passes only as a value and the 33-digit
// one fails both, so each kind has its own length cap.
TEST(Words, OnlyOneWordReachesACommandLine) {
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
    // Names the text of the failing case in any failure message from the two checks below.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isChannelWord(c.text), c.channel);
    EXPECT_EQ(isValueWord(c.text), c.value);
  }
  // The repeated "Temp1" is dropped, keeping first-seen order, so two names come back and fit the
  // limit of 4.
  EXPECT_EQ(parseChannelList("Temp1,30100,Temp1", 4), (std::vector<std::string>{"Temp1", "30100"}));
  // An empty list, an empty item, a blank inside an item, and three names against a limit of 2 all
  // give no list at all, not a shortened one.
  EXPECT_FALSE(parseChannelList("", 4));
  EXPECT_FALSE(parseChannelList("a,,b", 4));
  EXPECT_FALSE(parseChannelList("a,b c", 4));
  EXPECT_FALSE(parseChannelList("a,b,c", 2));
}

// A number value becomes its text as shown (1e300 gives "1e+300"), a string value is taken as a
// value word, and extra keys are ignored; anything else refuses the whole body.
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
    // Stops this case on a mismatch, so w is never dereferenced when empty; the printed reason
    // shows why a body was refused.
    ASSERT_EQ(w.has_value(), c.value != nullptr) << why;
    if (w) {
      EXPECT_EQ(w->channel, "Setpt");
      EXPECT_EQ(w->value, c.value);
    } else {
      // Each refusal must also fill in a reason.
      EXPECT_FALSE(why.empty());
    }
  }
  std::string why;
  EXPECT_EQ(readCommandBody(R"({"line":"READ Flow"})", why), "READ Flow");
  // The command line passes through unchanged, angle brackets included.
  EXPECT_EQ(readCommandBody(R"({"line":"DEFINE 30101 U=<b>"})", why), "DEFINE 30101 U=<b>");
  // A carriage return inside the line is refused.
  EXPECT_FALSE(readCommandBody(R"({"line":"READ Flow\rCLEAR 30000"})", why));
  EXPECT_FALSE(readCommandBody(R"({"line":""})", why));
  // The limit is 150 characters: 151 is refused and 150 passes.
  EXPECT_FALSE(readCommandBody(R"({"line":")" + std::string(151, 'A') + "\"}", why));
  EXPECT_TRUE(readCommandBody(R"({"line":")" + std::string(150, 'A') + "\"}", why));
  EXPECT_FALSE(readCommandBody(R"({"line":["READ"]})", why));
  // A body of only blanks is refused.
  EXPECT_FALSE(readCommandBody(std::string(5000, ' '), why));
}

} // namespace
} // namespace qvl::web
