// The table of reply shapes (reply_shapes.json): every reply a device gives, under echo on
// and off and under any separator, read as the table says; and what the session refuses
// to put into a command line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "client/command_words.h"
#include "client/reply_reader.h"
#include "client/status.h"

namespace qvl::client {
namespace {

using nlohmann::json;

// Each pair of hex digits becomes one byte. A lone last digit is ignored and zero bytes are
// dropped, so "00" gives the empty string. std::stoi throws on a pair that is not hex.
std::string fromHex(const std::string &hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    char byte = static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    if (byte != '\0')
      out += byte;
  }
  return out;
}

json loadTable() {
  // A non-empty QVL_SOURCE_DIR overrides the path compiled in as QVL_REPLY_SHAPES.
  const char *dir = std::getenv("QVL_SOURCE_DIR");
  std::ifstream in(dir && *dir ? std::string(dir) + "/tests/client/reply_shapes.json" : std::string(QVL_REPLY_SHAPES));
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, a missing file or bad JSON yields a discarded value, which the
  // is_object() check in the test catches instead of a throw.
  return json::parse(text.str(), nullptr, false);
}

const char *fitName(Fit fit) {
  // Gives the spellings the table uses in its fit field.
  return fit == Fit::kFits ? "fits" : fit == Fit::kDoubtful ? "doubtful" : "not shape";
}

void expectValues(const json &expected, const std::vector<ReadValue> &values) {
  ASSERT_EQ(values.size(), expected.size());
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE("value " + std::to_string(i));
    const json &e = expected[i];
    EXPECT_EQ(values[i].text, e.at("text").get<std::string>());
    if (e.contains("number")) {
      ASSERT_TRUE(values[i].number.has_value());
      EXPECT_DOUBLE_EQ(*values[i].number, e["number"].get<double>());
    } else {
      EXPECT_FALSE(values[i].number.has_value());
    }
    std::vector<std::string> marks;
    for (const AlarmMark &m : values[i].alarms)
      marks.push_back((m.high ? "/" : "\\") + m.monitor);
    // A case without an alarms or channel key expects no marks and an empty channel.
    EXPECT_EQ(marks, e.value("alarms", std::vector<std::string>{}));
    EXPECT_EQ(values[i].channel, e.value("channel", std::string()));
  }
}

TEST(ReplyShapes, EveryReplyOfTheTableReadsAsItSays) {
  json table = loadTable();
  ASSERT_TRUE(table.is_object() && table.contains("cases")) << "tests/client/reply_shapes.json is missing or not JSON";
  ASSERT_FALSE(table["cases"].empty());
  for (const json &c : table["cases"]) {
    SCOPED_TRACE(c.at("name").get<std::string>() + ": " + c.at("reply").get<std::string>());
    std::string command = c.at("command");
    // The keyword is the text up to the first space and the argument is everything after it; a
    // command with no space has an empty argument.
    std::string keyword = command.substr(0, command.find(' '));
    std::string argument = command.find(' ') == std::string::npos ? "" : command.substr(command.find(' ') + 1);
    ReplyForm form;
    // The separator and prefix are those the session would have learnt, and they come from the
    // case, not from the reply.
    form.separator = fromHex(c.at("learnt").at("separator"));
    form.prefix = c.at("learnt").at("prefix");
    const std::string reply = c.at("reply");
    const json &expect = c.at("expect");

    int judged = judgeOutcome(reply, c.at("outcome").get<int>(), keyword);
    EXPECT_EQ(judged, expect.value("judged", 0));
    bool reads = keyword == "READ" || keyword == "AREAD";
    // Other commands stop at the judged failure. READ and AREAD go on, because their values carry
    // the failure themselves.
    if (expect.contains("failure") && !reads) {
      EXPECT_EQ(judged, expect["failure"].get<int>());
      continue;
    }
    std::string fit = expect.value("fit", std::string("fits"));
    // Compares the fit name, then allows value checks only when both the reader and the case call
    // the reply a shape.
    auto checkFit = [&](Fit got) {
      EXPECT_EQ(fitName(got), fit);
      return got != Fit::kNotShape && fit != "not shape";
    };
    if (reads) {
      // The last two flags say whether alarm marks are wanted (AREAD) and whether the argument is
      // a single channel, which holds when it has no dash.
      auto r = readReply(reply, judged, form, keyword == "AREAD", argument.find('-') == std::string::npos);
      if (checkFit(r.fit) && expect.contains("values")) {
        expectValues(expect["values"], r.value.values);
        EXPECT_EQ(r.value.failure, expect.value("failure", 0));
      }
    } else if (keyword == "SHOW") {
      auto r = showReply(reply, form);
      if (checkFit(r.fit)) {
        EXPECT_EQ(r.value.channel, expect.at("channel").get<std::string>());
        std::map<std::string, std::string> got;
        // Attribute letters become one-character strings to match the keys of the JSON object.
        for (auto &[letter, value] : r.value.attributes)
          got[std::string(1, letter)] = value;
        EXPECT_EQ(got, (expect.at("attributes").get<std::map<std::string, std::string>>()));
      }
    } else if (keyword == "DESCRIBE") {
      auto r = describeReply(reply, form);
      if (checkFit(r.fit)) {
        EXPECT_EQ(r.value.channel, expect.at("channel").get<std::string>());
        EXPECT_EQ(r.value.readable, expect.at("readable").get<bool>());
        EXPECT_EQ(r.value.writable, expect.at("writable").get<bool>());
        EXPECT_EQ(r.value.words, expect.at("words").get<std::vector<std::string>>());
      }
    } else if (keyword == "LIST") {
      auto r = listReply(reply, form);
      if (checkFit(r.fit)) {
        EXPECT_EQ(r.value.names, expect.at("names").get<std::vector<std::string>>());
        EXPECT_EQ(r.value.leadingLis, expect.at("leadingLis").get<bool>());
      }
    } else if (keyword == "ALARMS") {
      // The first character of the argument picks the list; argument.at throws if a case gives
      // ALARMS no argument.
      auto r = alarmsReply(reply, argument.at(0), form);
      if (checkFit(r.fit)) {
        EXPECT_EQ(r.value.entries, expect.at("entries").get<std::vector<std::string>>());
        EXPECT_EQ(r.value.echoDropped, expect.at("echoDropped").get<bool>());
      }
    } else if (keyword == "DHW") {
      auto r = modulesReply(reply, form);
      if (checkFit(r.fit)) {
        std::vector<Module> expected;
        for (const json &m : expect.at("modules"))
          expected.push_back(Module{m.at("slot"), m.at("type"), m.at("channels")});
        EXPECT_EQ(r.value, expected);
      }
    } else if (keyword == "rep" || keyword == "REP" || keyword == "REPORT") {
      auto r = reportReply(reply, form);
      if (checkFit(r.fit)) {
        EXPECT_EQ(r.value, expect.at("outcome").get<int>());
      }
    } else if (keyword == "DCONFIG" && argument.empty()) {
      auto r = dconfigReply(reply);
      if (checkFit(r.fit)) {
        EXPECT_EQ(r.value.separator, fromHex(expect.at("separator")));
        EXPECT_EQ(r.value.commandSeparators, fromHex(expect.at("commandSeparators")));
        EXPECT_EQ(r.value.prefix, expect.at("prefix").get<std::string>());
      }
    } else if (keyword == "DCONFIG") {
      auto r = configReply(reply, argument);
      if (checkFit(r.fit)) {
        EXPECT_EQ(r.value, fromHex(expect.at("bytes")));
      }
    } else {
      // A keyword with no reader fails the case instead of passing unchecked.
      ADD_FAILURE() << "no reader for " << keyword;
    }
  }
}

// A reply that carried no outcome is judged from its text, for a command the session
// built (its word known) or any line a caller sent.
TEST(ReplyShapes, FailuresWithoutAnOutcomeAreJudgedFromTheText) {
  // An outcome of -1 means none was carried. With no word, "failed" after a command word and a
  // space or comma counts as a failure, and ERROR counts with its code; a bare or embedded
  // "failed" does not. With the word READ, only READ standing as its own word before "failed",
  // spaced or not, counts.
  struct Case {
    const char *reply, *word;
    int judged;
  } cases[] = {
      {"CHW failed", "", kFailedWithoutCode}, {"CHW,failed", "", kFailedWithoutCode}, {"ERROR 382", "", 382},
      {"failed", "", 0},                      {"unfailed", "", 0},                    {"echo:HELLO", "", 0},
      {"1 2 READ failed", "READ", kFailedWithoutCode}, {"1 2 READfailed", "READ", kFailedWithoutCode},
      {"SHOW failed", "READ", 0},             {"ALREAD failed", "READ", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(judgeOutcome(c.reply, -1, c.word), c.judged);
    EXPECT_EQ(judgeOutcome(c.reply, 0, c.word), 0) << "a carried outcome decides";
  }
}

TEST(CommandWords, WordsThatWouldChangeTheCommandAreRefused) {
  ReplyForm form;
  // The separators here are space, comma and semicolon. A word holding any of them, a CR, an LF,
  // another control byte, or nothing at all is refused; numbers, assignments and ranges pass.
  form.commandSeparators = " ,;";
  struct Case {
    const char *word;
    bool taken;
  } cases[] = {
      {"21.5", true},    {"-1e3", true},  {"N=Temp1", true}, {"a b", false}, {"a,b", false},
      {"a;b", false},    {"x\r", false},  {"x\n", false},    {"", false},    {"\x01", false},
      {"30100-30104", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(isCommandWord(c.word, form), c.taken);
  }
  // With this set the words are joined by spaces; once the set is only ';', they are joined by
  // ';'.
  EXPECT_EQ(commandLine({"WRITE", "30100", "5"}, form), std::optional<std::string>("WRITE 30100 5"));
  form.commandSeparators = ";";
  EXPECT_EQ(commandLine({"WRITE", "30100", "5"}, form), std::optional<std::string>("WRITE;30100;5"))
      << "words are joined by the device's own separator";
  // One refused word makes the whole line nullopt, so nothing partial is built.
  EXPECT_EQ(commandLine({"WRITE", "30100", "5;CHW"}, form), std::nullopt);
}

TEST(CommandWords, ChannelSpecifiersAndSeparatorsThatSplitValues) {
  struct Case {
    const char *text;
    bool specifier, range;
  } cases[] = {
      {"Temp1", true, false},  {"30100", true, false},       {"30100-30104", true, true}, {"T-1", false, false},
      {"30100-", false, false}, {"-30100", false, false},    {"a b", false, false},      {"", false, false},
      {"Temp1;X", false, false}, {"30100-30104-1", false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // isRange is only asked for specifiers. 30100-30104-1 counts as a range to isRange yet is no
    // specifier, and a dash at either end or inside a name is refused.
    EXPECT_EQ(isChannelSpecifier(c.text), c.specifier);
    if (c.specifier) {
      EXPECT_EQ(isRange(c.text), c.range);
    }
  }
  // Blanks and doubled semicolons count as splitting a range's values; empty, a dot, a letter and
  // a dash do not.
  EXPECT_TRUE(separatorSplitsValues(" "));
  EXPECT_TRUE(separatorSplitsValues(";;"));
  EXPECT_FALSE(separatorSplitsValues(""));
  EXPECT_FALSE(separatorSplitsValues("."));
  EXPECT_FALSE(separatorSplitsValues("A"));
  EXPECT_FALSE(separatorSplitsValues("-"));
}

TEST(Status, TextsComeFromTheRegistry) {
  // describe() puts the source and code in front of the registry text, as in "client 1" and
  // "device outcome 30".
  EXPECT_STREQ(Status::device(313).text(),
               "the channel is reserved or disabled, or the range holds no enabled channel");
  EXPECT_STREQ(Status::router(6).text(), "the connection to the router broke");
  EXPECT_TRUE(Status::device(0).ok());
  EXPECT_TRUE(Status::router(0).ok());
  EXPECT_EQ(Status::client(ClientCode::kNoReplyInTime).describe(), "client 1: no reply from the device in time");
  EXPECT_EQ(Status::device(30).describe(), "device outcome 30: the reply is longer than the router carries");
}

} // namespace
} // namespace qvl::client
