// The interpreter as a client sees it: replies and recorded outcomes of command lines.
#include <gtest/gtest.h>

#include "device/interp/interpreter_commands.h"
#include "device/interp/words.h"
#include "tests/device/device_fixture.h"

namespace {

using qvl::test::DeviceRun;

using qvl::test::runCases;

// Commands are found by their first three letters, without regard to case. An unknown word is
// echoed up to ten characters, with outcome 100. A line without words leaves the previous outcome
// in place. Option A replaces a failed reply with ERROR and the code.
TEST(Dispatch, FindsCommandsByTheirFirstThreeLetters) {
  runCases({
      {{}, "dop", "E=0 A=0 D=0", 0},
      {{}, "DOPTIONSXYZ", "E=0 A=0 D=0", 0},
      {{}, "DO", "Unrecognised command DO", 100},
      {{}, "FOOBARBAZQUUX12345", "Unrecognised command FOOBARBAZQ", 100},
      {{}, "END", " ", 371},
      {{}, "endmacro", " ", 371},
      {{"FOO"}, "   ,, ,", " ", 100},                         // no word: nothing runs or is recorded
      {{}, "COP,E=1", "COP E=1", 0},                           // commas split words too
      {{"COPTIONS A=1"}, "FOO", "ERROR 100", 100},             // option A replaces the reply
      {{"COPTIONS E=1"}, "HELP NOSUCH", "No Help available on NOSUCH", 0},
  });
}

TEST(Dispatch, ThirtyOneWordsRunNothing) {
  DeviceRun run;
  run("FOO");
  // COPTIONS plus thirty E=1 words makes 31 words, one past the limit, so no command runs and E
  // stays 0.
  std::string line = "COPTIONS";
  for (int i = 0; i < 30; ++i)
    line += " E=1";
  EXPECT_EQ(run(line), " ");
  EXPECT_EQ(run.last(), 100); // unchanged
  EXPECT_EQ(run("DOPTIONS"), "E=0 A=0 D=0");
}

TEST(Dispatch, OnlyTheFirst150CharactersRun) {
  DeviceRun run;
  std::string line = "COMMENT";
  // Pads the line to 149 characters so that the E lands on character 150; the XYZ after it is cut
  // off before the line runs.
  line.resize(149, ' ');
  line += "E"; // character 150: the comment ends here
  run("COPTIONS E=1");
  EXPECT_EQ(run(line + "XYZ"), "COM E");
}

// The interpreter needs nothing of a device but its own state: with only its own
// commands it runs lines, answers and records outcomes.
TEST(Dispatch, TheInterpreterRunsOnItsOwn) {
  qvl::dev::Interpreter interp;
  // The command table is built from this interpreter alone, before startInterpreter, so only
  // COMMENT, ERRORS, HELP and REPORT are known and DEFINE is unrecognised.
  interp.commands = qvl::dev::interpreterCommands(interp);
  qvl::dev::startInterpreter(interp);
  struct {
    const char *line;
    const char *reply;
  } cases[] = {
      {"HELP", "COM ERR HEL REP -"},
      {"DEFINE 30100 E=1", "Unrecognised command DEFINE"},
      {"REPORT 1", "100 0 0 0"},
      {"ERRORS", "1 100"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    qvl::dev::executeLine(interp, c.line);
    EXPECT_EQ(qvl::dev::routerReply(interp), c.reply);
  }
}

// Each device's commands act on that device: the table binds them to it.
TEST(Dispatch, CommandsActOnTheirOwnDevice) {
  // Two devices share no state: options and a name set on the first leave the second's replies and
  // outcomes untouched.
  DeviceRun first;
  DeviceRun second;
  EXPECT_EQ(first("COPTIONS E=1"), "COP E=1");
  EXPECT_EQ(first("DEFINE 30100 N=Inlet"), "DEF 30100 N=Inlet");
  EXPECT_EQ(second("DOPTIONS"), "E=0 A=0 D=0");
  EXPECT_EQ(second("REPORT 1"), "0 0 0 0");
  EXPECT_EQ(first("REPORT 1"), "REP 1 0 1 0 0");
}

TEST(Split, SeparatorsAndLimits) {
  qvl::dev::Words words;
  // Runs of separators produce no empty words, so " ,a,,b  c, " gives three words. Indexing past
  // the end yields an empty word, and arguments() counts the words after the first.
  EXPECT_EQ(qvl::dev::split(" ,a,,b  c, ", " ,", words), 0);
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[2], "c");
  EXPECT_EQ(words[7], ""); // past the last word: empty
  EXPECT_EQ(words.arguments(), 2);
  // A line made only of separators returns 9902.
  EXPECT_EQ(qvl::dev::split(" , ", " ,", words), 9902);
  // With ";" as the only separator, the space stays inside "b c".
  EXPECT_EQ(qvl::dev::split("a;b c", ";", words), 0);
  EXPECT_EQ(words[1], "b c");
}

TEST(Reply, SeparatorRebuildsWordsInsideItemsOnly) {
  DeviceRun run;
  run.device.core().settings.replySeparator = ",";
  qvl::dev::Interpreter &d = run.device.core();
  d.reply.begin();
  // Inside an item, words are rejoined with the reply separator, while items are still joined by a
  // space, so the two appends give "one,two three".
  qvl::dev::appendItem(d, "  one   two ", qvl::dev::kFirst);
  qvl::dev::appendItem(d, "three", qvl::dev::kLast);
  EXPECT_EQ(d.reply.text(), "one,two three");
  // An empty separator glues the words of "a b" into "ab".
  d.settings.replySeparator = "";
  qvl::dev::appendItem(d, "a b", qvl::dev::kOnly);
  EXPECT_EQ(d.reply.text(), "ab");
}

TEST(Reply, RecordingSuccessKeepsTheFailureRecords) {
  DeviceRun run;
  run("FOO");
  run("DOPTIONS");
  // The successful DOPTIONS leaves FOO's record in place: a failure count of 1 and a last failure
  // of 100.
  EXPECT_EQ(run("ERRORS"), "1 100");
}

TEST(Reply, AssemblyStopsAtItsCapacityAndTheRouterGetsAnError) {
  DeviceRun run;
  qvl::dev::Interpreter &d = run.device.core();
  d.reply.begin();
  // Forty items of twenty characters exceed one reply, so the text stops at exactly kReplyCapacity
  // and the overflow flag is set.
  for (int i = 0; i < 40; ++i)
    qvl::dev::appendItem(d, std::string(20, 'x'), 0);
  EXPECT_EQ(d.reply.text().size(), qvl::dev::kReplyCapacity);
  EXPECT_TRUE(d.reply.overflowed());
  // routerReply turns the overflow into ERROR 30 and records 30 both as the last outcome and as
  // the last failure.
  EXPECT_EQ(qvl::dev::routerReply(d), "ERROR 30");
  EXPECT_EQ(d.outcomes.last, 30);
  EXPECT_EQ(d.outcomes.lastFailure, 30);
}

TEST(Reply, RepliesUpTo350CharactersReachTheRouterWhole) {
  DeviceRun run;
  qvl::dev::Interpreter &d = run.device.core();
  d.reply.begin();
  // A 350-character item reaches the router whole, while a 351-character one is replaced by ERROR
  // 30.
  qvl::dev::appendItem(d, std::string(350, 'y'), qvl::dev::kOnly);
  EXPECT_EQ(qvl::dev::routerReply(d).size(), 350u);
  qvl::dev::appendItem(d, std::string(351, 'y'), qvl::dev::kOnly);
  EXPECT_EQ(qvl::dev::routerReply(d), "ERROR 30");
}

TEST(Help, ListsTheCommandTableAndEachSyntax) {
  runCases({
      {{}, "HELP", "ALA ARE BST CCO CHW CLE COM COP DCO DEF DES DHW DOP ERR ESC HEL LIM LIS MON REA REP SHO WRI ZER -", 0},
      {{"COP E=1"}, "HELP", "HELP ALA ARE BST CCO CHW CLE COM COP DCO DEF DES DHW DOP ERR ESC HEL LIM LIS MON REA REP SHO WRI ZER -", 0},
      {{}, "HELP REPORT", "REPORT {level}", 0},
      {{"COP E=1"}, "HELP ERR", "HELP ERRORS {KEEP}", 0},
      {{}, "HELP COMMENT", "COMMENT text", 0},
      {{}, "HELP HELP", "HELP {[ command | macro ]}", 0},
      {{}, "HELP COPTIONS", "COPTIONS option{=}value ...", 0},
      {{}, "HELP DOPTIONS", "DOPTIONS", 0},
      {{}, "HELP END", "No Help available on END", 0},
  });
}

TEST(Comment, EchoesItsWordsOnlyWithEcho) {
  runCases({
      {{}, "COMMENT hello there", " ", 0},
      {{"COP E=1"}, "COMMENT  hello,,there  ", "COM hello there", 0},
  });
}

TEST(ErrorsAndReport, FollowTheOutcomeRecords) {
  runCases({
      {{"FOO"}, "REPORT", "100", 0},
      {{"FOO", "REPORT"}, "REPORT", "0", 0},
      {{"FOO"}, "REPORT 2", "100", 0},
      {{}, "REPORT 1", "0 0 0 0", 0},
      {{"COP D=1"}, "REPORT 1", "0 0 0 0 (H=0 S=0)", 0},
      {{"COP E=1", "FOO"}, "REPORT 1", "REP 1 100 0 0 0", 0},
      {{"FOO", "COP X"}, "ERRORS", "2 345", 0},
      {{"FOO", "COP X", "ERRORS CLEAR"}, "ERRORS", "0 0", 0},
      {{"FOO", "COP X", "ERRORS KEEP"}, "ERRORS", "2 345", 0},
      {{"FOO", "COP X", "ERRORS kill"}, "ERRORS", "2 345", 0},
      {{"COP E=1", "FOO"}, "ERRORS", "ERR 1 100", 0},
  });
}

TEST(Options, SetAndReport) {
  // COPTIONS accepts a value without "=" and stores D=10 as 1. It refuses an unknown option, or no
  // option at all, with 345 and a bad value with 346. Options set before the refused word stay
  // set.
  runCases({
      {{}, "COPTIONS E=1", "COP E=1", 0},
      {{}, "COPTIONS E=0", " ", 0},
      {{"COP E=1"}, "COPTIONS E=0", " ", 0},
      {{}, "COPTIONS e1 a=0 D=10", "COP E=1 A=0 D=1", 0},
      {{}, "COPTIONS", " ", 345},
      {{}, "COPTIONS E=1 X=1", "COPTIONS failed", 345},
      {{}, "COPTIONS E", " ", 346},
      {{}, "COPTIONS E=2", " ", 346},
      {{}, "COPTIONS A=1 Q=1", "ERROR 345", 345},
      {{"COPTIONS a1 d=1"}, "DOPTIONS", "E=0 A=1 D=1", 0},
      {{"COPTIONS E=1"}, "DOPTIONS", "DOP E=1 A=0 D=0", 0},
      {{"COPTIONS E=1 X=1"}, "DOPTIONS", "DOP E=1 A=0 D=0", 0}, // set before the failure stays
  });
}

} // namespace
