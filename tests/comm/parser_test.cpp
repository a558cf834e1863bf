// The reply parser through its exported call: templates, resumption, the sequence
// table and the rewrite of the caller's template.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "comm/reply_parser.h"
#include "qvl/qvlcomm.h"

namespace {

// One result of a parser call: a nonzero return code, or a value text on a channel when code is 0.
struct Out {
  int32_t code;
  int16_t channel; // meaningful for code 0
  std::string value;
  bool operator==(const Out &o) const {
    // Channel and value count only for code 0, so two results with the same nonzero code are equal
    // whatever those fields hold.
    return code == o.code && (code != 0 || (channel == o.channel && value == o.value));
  }
};

// Lets gtest print a mismatch as the bare code, or as (channel)"value".
std::ostream &operator<<(std::ostream &os, const Out &o) {
  if (o.code != 0) return os << o.code;
  return os << "(" << o.channel << ")\"" << o.value << "\"";
}

constexpr int32_t kNoMatch = PARSE_NO_MATCH, kBad = PARSE_BAD_TEMPLATE, kDone = PARSE_DONE;

Out value(int16_t channel, std::string text) { return Out{0, channel, std::move(text)}; }
Out code(int32_t c) { return Out{c, 0, {}}; }

// Calls the parser the way a caller does: -1 first, then the channel as left, until a
// result other than 0, or `calls` calls.
std::vector<Out> parseAll(const std::string &templ, const std::string &data, int calls = 20) {
  // The template goes into a writable, NUL-terminated buffer because the parser may rewrite the
  // caller's template in place.
  std::vector<char> t(templ.begin(), templ.end());
  t.push_back('\0');
  std::vector<Out> outs;
  // -1 starts a fresh parse; the parser writes the channel back, and passing the same variable on
  // the next call lets it resume.
  int16_t channel = -1;
  for (int i = 0; i < calls; ++i) {
    // 13 bytes hold the longest value text plus its terminator: twelve extracted characters, or
    // twelve hex digits from six bytes. The 'Z' fill makes any character the parser did not write
    // show up in the value.
    char v[13];
    std::memset(v, 'Z', sizeof v);
    const int32_t rc = DLLParseBuffer(reinterpret_cast<const uint8_t *>(data.data()),
                                      static_cast<int32_t>(data.size()), t.data(), v, &channel);
    outs.push_back(rc == 0 ? value(channel, v) : code(rc));
    if (rc != 0) break;
  }
  return outs;
}

struct TemplateCase {
  const char *name;
  const char *templ;
  std::string data;
  std::vector<Out> expected;
};

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// Worked numbers: low first 01 02 is 0x0201 = 513, high first is 0x0102 = 258; signed FF FE high
// first is 0xFFFE = -2; in "extremes" 00 80 low first is 0x8000 = -32768; Z takes every second
// byte, so 12 34 56 gives 0x123456 = 1193046; float bytes 00 00 80 3F low first are 0x3F800000 =
// 1.0, printed "1.".
const TemplateCase kCases[] = {
    {"two unsigned bytes", R"~(\O(3)\O(4))~", bytes({0x05, 0xFF}), {value(3, "5"), value(4, "255"), code(kDone)}},
    {"signed byte", R"~(\N(1))~", bytes({0xFF}), {value(1, "-1"), code(kDone)}},
    {"unsigned high first", R"~(\M(2))~", bytes({0x01, 0x02}), {value(2, "258"), code(kDone)}},
    {"unsigned low first", R"~(\L(2))~", bytes({0x01, 0x02}), {value(2, "513"), code(kDone)}},
    {"signed high first", R"~(\K(2))~", bytes({0xFF, 0xFE}), {value(2, "-2"), code(kDone)}},
    {"signed low first", R"~(\J(2))~", bytes({0xFE, 0xFF}), {value(2, "-2"), code(kDone)}},
    {"extremes", R"~(\J(1)\M(2)\N(3))~", bytes({0x00, 0x80, 0xFF, 0xFF, 0x80}),
     {value(1, "-32768"), value(2, "65535"), value(3, "-128"), code(kDone)}},
    {"extract to CR", R"~(\E(0)"\C(013)")~", "12.5\r", {value(0, "12.5"), code(kDone)}},
    {"extract to CR, CR not yet there", R"~(\E(0)"\C(013)")~", "12.5", {code(kNoMatch)}},
    {"count needs one byte more", R"~(\E(0)3)~", "abc", {code(kNoMatch)}},
    {"count", R"~(\E(0)3)~", "abcd", {value(0, "abc"), code(kDone)}},
    {"extract keeps twelve", R"~(\E(5)15)~", "ABCDEFGHIJKLMNOP", {value(5, "ABCDEFGHIJKL"), code(kDone)}},
    {"empty extract before the stop", R"~(\E(1)",;"\I1\E(2)";")~", ",x;", {value(1, ""), value(2, "x"), code(kDone)}},
    {"search", R"~(\S"OK"\O(5))~", "xxOK\x07", {value(5, "7"), code(kDone)}},
    {"search for a byte code", R"~(\S"\C(002)"\E(1)"\C(003)")~", "noise\x02" "42\x03", {value(1, "42"), code(kDone)}},
    {"flag after the values", R"~(\T(9)\O(1))~", "*", {value(1, "42"), value(9, "1"), code(kDone)}},
    {"flag still to come", R"~(\O(1)\T(9))~", "*", {value(1, "42"), code(kNoMatch)}},
    {"hex", R"~(\H(0)2)~", bytes({0x1A, 0x2B, 0x00}), {value(0, "1A2B"), code(kDone)}},
    {"hex keeps six bytes", R"~(\H(0)8)~", bytes({1, 2, 3, 4, 5, 0xab, 0xcd, 8, 9}), {value(0, "0102030405AB"), code(kDone)}},
    {"hex with a quoted argument", R"~(\H(0)"x")~", "abcx", {code(kNoMatch)}},
    {"unknown step", R"~(\X(1))~", "abc", {code(kBad)}},
    {"channel without brackets", R"~(\O1)~", "abc", {code(kBad)}},
    {"bit outside 0 to 7", R"~(\P(0)9)~", "abc", {code(kNoMatch)}},
    {"bits take nothing", R"~(\P(1)3\P(2)2\P(3)0\O(4))~", bytes({0x09}),
     {value(1, "1"), value(2, "0"), value(3, "1"), value(4, "9"), code(kDone)}},
    {"bit number as long as it likes", R"~(\P(1)0000000000000000000007)~", bytes({0x80}), {value(1, "1"), code(kDone)}},
    {"float low first", R"~(\Q(1))~", bytes({0x00, 0x00, 0x80, 0x3F}), {value(1, "1."), code(kDone)}},
    {"float high first", R"~(\R(1))~", bytes({0xC0, 0x00, 0x00, 0x00}), {value(1, "-2."), code(kDone)}},
    {"24 bits from six bytes", R"~(\Z(4))~", bytes({0xAA, 0x12, 0xBB, 0x34, 0xCC, 0x56, 0xDD}),
     {value(4, "1193046"), code(kDone)}},
    {"24 bits need a seventh byte", R"~(\Z(4))~", bytes({0, 0x12, 0, 0x34, 0, 0x56}), {code(kNoMatch)}},
    {"ignore a count", R"~(\I2\O(1))~", bytes({1, 2, 3}), {value(1, "3"), code(kDone)}},
    {"ignore needs one byte more", R"~(\I2\O(1))~", bytes({1, 2}), {code(kNoMatch)}},
    {"ignore nothing", R"~(\I0\O(1))~", bytes({7}), {value(1, "7"), code(kDone)}},
    {"ignore to a stop", R"~(\I":="\I2\E(1)"\C(013)\C(010)")~", "VOLT:=12.0\n", {value(1, "12.0"), code(kDone)}},
    {"lower case and comments", R"~(first \o(3), then \m(4) -- done)~", bytes({1, 0, 2}),
     {value(3, "1"), value(4, "2"), code(kDone)}},
    {"pairs and codes outside arguments", R"~(\\\C(065)\O(1)\\)~", bytes({9}), {value(1, "9"), code(kDone)}},
    {"empty channel is 0, three digits", R"~(\O()\O(999)\O( 12))~", bytes({1, 2, 3}),
     {value(0, "1"), value(999, "2"), value(12, "3"), code(kDone)}},
    {"channel of four characters", R"~(\O(1000))~", "a", {code(kBad)}},
    {"channel not closed", R"~(\O(12)~", "a", {code(kBad)}},
    {"trailing backslash", R"~(\O(1)\)~", "ab", {value(1, "97"), code(kBad)}},
    {"flag without channel", R"~(\T)~", "ab", {code(kBad)}},
    {"missing closing quote", R"~(\E(1)"abc)~", "xxabc", {code(kNoMatch)}},
    {"empty set", R"~(\I""\O(1))~", "abc", {code(kNoMatch)}},
    {"empty search text", R"~(\S""\O(1))~", "abc", {code(kNoMatch)}},
    {"no data, a step waits", R"~(\O(1))~", "", {code(kNoMatch)}},
    {"no steps at all", "just text", "abc", {code(kDone)}},
    {"template ends early", R"~(\O(1))~", "abc", {value(1, "97"), code(kDone)}},
    // What the template language leaves open.
    {"negative extract count", R"~(\E(1)-3)~", "abcdef", {code(kBad)}},
    {"negative hex count", R"~(\H(1) -2)~", "abcdef", {code(kBad)}},
    {"negative ignore count", R"~(\I-3\O(1))~", "abcdef", {code(kBad)}},
    {"unquoted search text", R"~(\SOK\O(1))~", "OKx", {code(kBad)}},
    {"negative channel", R"~(\O(-1))~", "a", {code(kBad)}},
    {"a character code cut short by a backslash", R"~(\I"\C(\q"\O(1))~", "ab\\", {value(1, "92"), code(kDone)}},
    {"count read from five characters", R"~(\E(1)000003)~", "abcdefgh", {code(kNoMatch)}},
};

TEST(ReplyParser, Templates) {
  for (const TemplateCase &c : kCases) {
    // Each failure names the row and its template, and the whole result vector is compared, so a
    // missing or extra result also fails.
    SCOPED_TRACE(testing::Message() << c.name << ": " << c.templ);
    EXPECT_EQ(parseAll(c.templ, c.data), c.expected);
  }
}

// The same parse, once on the whole reply and once as the reply arrives byte by byte,
// gives the same values.
TEST(ReplyParser, ResumesAsDataGrows) {
  struct Case {
    const char *templ;
    std::string reply;
  };
  const Case cases[] = {
      {R"~(\S"V="\E(1)","\I1\E(2)"\C(013)"\I1\O(3))~", "xxV=12.5,-3.25\r\x05"},
      {R"~(\I"\C(002)"\I1\J(1)\K(2)\Q(3)\T(4)\R(5)\I1)~", bytes({7, 2, 0, 0x10, 0x27, 0xD8, 0xF0, 0, 0, 0x20, 0x41, 0x41, 0x20, 0, 0, 3})},
      {R"~(\S"OK"\O(5))~", "xxOK\x07"},
      // Until the first value the caller passes -1 and every call starts afresh; after
      // it, steps without a value that already ran must not run again.
      {R"~(\O(1)\S"OK"\O(5))~", "AxxOK\x07"},
      {R"~(\O(1)\I2\I":"\T(2)\O(3))~", "Aab:\x09"},
      {R"~(\Z(1)\H(2)3\E(3)2)~", bytes({0, 1, 0, 2, 0, 3, 0xAB, 0xCD, 0xEF, 'h', 'i', '!'})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.templ);
    // The reference parse must end in kDone, or comparing it with the byte-by-byte parse would
    // prove nothing.
    std::vector<Out> whole = parseAll(c.templ, c.reply);
    ASSERT_EQ(whole.back().code, kDone);

    std::vector<char> t(c.templ, c.templ + std::strlen(c.templ) + 1);
    std::vector<Out> grown;
    int16_t channel = -1;
    size_t have = 0;
    // Each call either reveals one more byte or records a result; 200 calls bound the loop if the
    // parser never finishes.
    for (int calls = 0; calls < 200; ++calls) {
      char v[13];
      const int32_t rc = DLLParseBuffer(reinterpret_cast<const uint8_t *>(c.reply.data()),
                                        static_cast<int32_t>(have), t.data(), v, &channel);
      // kNoMatch while bytes remain means more data is needed: the next call sees one more byte
      // and passes the same channel back, so the parser has to resume rather than start over.
      if (rc == kNoMatch && have < c.reply.size()) {
        ++have; // the next byte arrives
        continue;
      }
      grown.push_back(rc == 0 ? value(channel, v) : code(rc));
      if (rc != 0) break;
    }
    EXPECT_EQ(grown, whole);
  }
}

TEST(ReplyParser, MismatchKeepsTheValuesAndRetriesTheSameStep) {
  char t[] = R"~(\O(1)\E(2)"\C(013)"\O(3))~";
  const uint8_t data[] = {0x41, '4', '2', '\r', 0x05};
  int16_t channel = -1;
  char v[13];
  // With three bytes 'A' '4' '2', O(1) yields 0x41.
  ASSERT_EQ(DLLParseBuffer(data, 3, t, v, &channel), 0);
  EXPECT_EQ(channel, 1);
  // The E step fails, and says which channel it was working on.
  EXPECT_EQ(DLLParseBuffer(data, 3, t, v, &channel), kNoMatch);
  EXPECT_EQ(channel, 2);
  // A second call on the same data fails on the same step again, so the values already given are
  // kept.
  EXPECT_EQ(DLLParseBuffer(data, 3, t, v, &channel), kNoMatch);
  EXPECT_EQ(DLLParseSequence(1), 0); // nothing recorded for the failing step
  // With all five bytes the CR at index 3 is present, so E yields the "42" before it.
  ASSERT_EQ(DLLParseBuffer(data, 5, t, v, &channel), 0);
  EXPECT_STREQ(v, "42");
  ASSERT_EQ(DLLParseBuffer(data, 5, t, v, &channel), 0);
  EXPECT_EQ(channel, 3);
  // O(3) reads the CR, 13, so E stops before its stop byte without taking it.
  EXPECT_STREQ(v, "13"); // the stop byte stays in the data
}

TEST(ReplyParser, TemplateErrorRepeats) {
  char t[] = R"~(\I1\Y(2))~";
  const uint8_t data[] = {1, 2, 3};
  int16_t channel = -1;
  char v[13];
  // I1 is fine but Y is an unknown step; every call gives kBad, even after channel is reset to -1
  // to start afresh.
  EXPECT_EQ(DLLParseBuffer(data, 3, t, v, &channel), kBad);
  EXPECT_EQ(DLLParseBuffer(data, 3, t, v, &channel), kBad);
  channel = -1;
  EXPECT_EQ(DLLParseBuffer(data, 3, t, v, &channel), kBad);
}

TEST(ReplyParser, SequenceTableRecordsEveryStep) {
  // I1, O(1) | T, S"Z", O(3) | the flag value | done with the length after the last step.
  char t[] = R"~(\I1\O(1)\T(2)\S"Z"\O(3))~";
  const std::string data = "aBcdZ\x09";
  const auto *d = reinterpret_cast<const uint8_t *>(data.data());
  int16_t channel = -1;
  char v[13];
  // Results come in the order O(1) = 'B', O(3) = 9, and then the flag on channel 2.
  ASSERT_EQ(DLLParseBuffer(d, 6, t, v, &channel), 0);
  ASSERT_EQ(DLLParseBuffer(d, 6, t, v, &channel), 0);
  ASSERT_EQ(DLLParseBuffer(d, 6, t, v, &channel), 0);
  EXPECT_EQ(channel, 2);
  ASSERT_EQ(DLLParseBuffer(d, 6, t, v, &channel), kDone);
  // Entries are the bytes each step took: I1 1, O(1) 1, T 0, S"Z" 3 for "cdZ", O(3) 1, the flag
  // value 0, then 6, the data length.
  const int32_t expected[] = {1, 1, 0, 3, 1, 0, 6, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(DLLParseSequence(i), expected[i]) << i;

  // The two-byte example: 1, 1 and then the length.
  char t2[] = R"~(\O(3)\O(4))~";
  const uint8_t two[] = {0x05, 0xFF};
  channel = -1;
  // Runs the parse to its first nonzero result.
  while (DLLParseBuffer(two, 2, t2, v, &channel) == 0) {
  }
  EXPECT_EQ(DLLParseSequence(0), 1);
  EXPECT_EQ(DLLParseSequence(1), 1);
  EXPECT_EQ(DLLParseSequence(2), 2);
  // Indexes outside the table give -1.
  EXPECT_EQ(DLLParseSequence(-1), -1);
  EXPECT_EQ(DLLParseSequence(100), -1);
  // A new parse starts a clean table.
  channel = -1;
  char t3[] = R"~(\O(1))~";
  // Starting again with -1 clears the table: after the single O(1) step, entry 1 is 0.
  ASSERT_EQ(DLLParseBuffer(two, 2, t3, v, &channel), 0);
  EXPECT_EQ(DLLParseSequence(1), 0);
}

TEST(ReplyParser, MoreThanAHundredStepsStillParse) {
  std::string templ;
  // Channels 0 to 119, each at most three digits, so every step is valid.
  for (int i = 0; i < 120; ++i) templ += "\\O(" + std::to_string(i) + ")";
  std::string data;
  for (int i = 0; i < 120; ++i) data.push_back(static_cast<char>(i));
  const std::vector<Out> outs = parseAll(templ, data, 200);
  // 120 values and the final kDone.
  ASSERT_EQ(outs.size(), 121u);
  for (int i = 0; i < 120; ++i) EXPECT_EQ(outs[static_cast<size_t>(i)], value(static_cast<int16_t>(i), std::to_string(i)));
  EXPECT_EQ(outs.back(), code(kDone));
  // Entry 99 still records the one byte of the hundredth step.
  EXPECT_EQ(DLLParseSequence(99), 1); // the table keeps the first hundred steps
}

TEST(ReplyParser, BackslashPairsInArgumentsAreRewrittenWithTheSameMeaning) {
  // Inside arguments both \q and \" stand for a backslash byte: the search text is a, backslash,
  // b, and E stops at a backslash or a CR.
  char t[] = R"~(\S"a\qb"\E(1)"\"\C(013)"\O(2))~";
  const std::string data = "xxa\\b12\\\x07";
  const auto *d = reinterpret_cast<const uint8_t *>(data.data());
  int16_t channel = -1;
  char v[13];
  ASSERT_EQ(DLLParseBuffer(d, static_cast<int32_t>(data.size()), t, v, &channel), 0);
  EXPECT_EQ(channel, 1);
  EXPECT_STREQ(v, "12");
  // After the first call each \q and \" pair in an argument has been rewritten as \\.
  EXPECT_STREQ(t, R"~(\S"a\\b"\E(1)"\\\C(013)"\O(2))~");
  ASSERT_EQ(DLLParseBuffer(d, static_cast<int32_t>(data.size()), t, v, &channel), 0);
  EXPECT_EQ(channel, 2);
  EXPECT_STREQ(v, "92"); // the backslash byte was the stop, then \O(2) takes it
  EXPECT_EQ(DLLParseBuffer(d, static_cast<int32_t>(data.size()), t, v, &channel), kDone);

  // A rewritten template parses the same reply the same way from the start.
  channel = -1;
  // Parsing again from -1 with the rewritten template gives the same first value.
  ASSERT_EQ(DLLParseBuffer(d, static_cast<int32_t>(data.size()), t, v, &channel), 0);
  EXPECT_STREQ(v, "12");
}

TEST(ReplyParser, ATemplateShorterThanTheParseSoFarIsRefusedNotOverrun) {
  char t[] = R"~(\I3\I3\I3\O(1)\O(2))~";
  const uint8_t data[16] = {};
  int16_t channel = -1;
  char v[13];
  // The three I3 steps skip nine zero bytes, then O(1) yields one value.
  ASSERT_EQ(DLLParseBuffer(data, 16, t, v, &channel), 0);
  // Cutting the template at index 3 leaves only "\I3", shorter than the steps already parsed, so
  // the next call refuses with kBad instead of reading past the end.
  t[3] = '\0'; // the caller broke the rule and changed the template mid-parse
  EXPECT_EQ(DLLParseBuffer(data, 16, t, v, &channel), kBad);
}

TEST(ReplyParser, ShorterDataThanAlreadyConsumedIsNotReadOutside) {
  char t[] = R"~(\I3\O(1)\O(2))~";
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  int16_t channel = -1;
  char v[13];
  ASSERT_EQ(DLLParseBuffer(data, 5, t, v, &channel), 0);
  // I3 and O(1) have taken four bytes, so a length of 2 gives kNoMatch rather than a read outside
  // the data.
  EXPECT_EQ(DLLParseBuffer(data, 2, t, v, &channel), kNoMatch);
}

TEST(ReplyParser, NullArgumentsAreRefused) {
  char t[] = R"~(\O(1))~";
  const uint8_t data[1] = {1};
  int16_t channel = -1;
  char v[13];
  // A null template, value buffer or channel pointer is a template error.
  EXPECT_EQ(DLLParseBuffer(data, 1, nullptr, v, &channel), kBad);
  EXPECT_EQ(DLLParseBuffer(data, 1, t, nullptr, &channel), kBad);
  EXPECT_EQ(DLLParseBuffer(data, 1, t, v, nullptr), kBad);
  // Null data or a negative length counts as no data yet.
  EXPECT_EQ(DLLParseBuffer(nullptr, 5, t, v, &channel), kNoMatch);
  // Reset so the negative-length call starts a fresh parse.
  channel = -1;
  EXPECT_EQ(DLLParseBuffer(data, -4, t, v, &channel), kNoMatch);
}

TEST(ReplyParser, ObjectsParseIndependently) {
  qvl::comm::ReplyParser a, b;
  char ta[] = R"~(\O(1)\O(2))~";
  char tb[] = R"~(\N(5))~";
  const uint8_t da[] = {1, 2};
  const uint8_t db[] = {0xFE};
  int16_t ca = -1, cb = -1;
  char v[13];
  // Parser objects keep their own state; b's parse between a's two calls leaves a at its second
  // step.
  ASSERT_EQ(a.parse(da, 2, ta, v, &ca), qvl::comm::kParseValue);
  ASSERT_EQ(b.parse(db, 1, tb, v, &cb), qvl::comm::kParseValue);
  EXPECT_STREQ(v, "-2");
  ASSERT_EQ(a.parse(da, 2, ta, v, &ca), qvl::comm::kParseValue);
  EXPECT_EQ(ca, 2);
  EXPECT_STREQ(v, "2");
}

} // namespace
