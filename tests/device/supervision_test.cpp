// ZERO, LIMITS, ALARMS, MONITORS, BSTREAM and ESCAPE.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/device/monitor_fixture.h"

namespace {

using qvl::test::Case;
using qvl::test::Plant;

// Each case runs in a fresh Plant, so nothing set by one case reaches the next; the optional
// prepare step runs first, then the case's before lines, whose replies are not checked, and only
// the final line's reply and its outcome code are compared.
void runPlantCases(const std::vector<Case> &cases, void (*prepare)(Plant &) = nullptr) {
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    Plant run;
    if (prepare)
      prepare(run);
    for (const std::string &b : c.before)
      run(b);
    EXPECT_EQ(run(c.line), c.reply);
    EXPECT_EQ(run.last(), c.outcome);
  }
}

// One DEFINE per probe channel 30100 to 30104; with all five disabled, a range over them has no
// enabled channel left.
const std::vector<std::string> kAllProbesDisabled = {"DEFINE 30100 E=0", "DEFINE 30101 E=0", "DEFINE 30102 E=0",
                                                     "DEFINE 30103 E=0", "DEFINE 30104 E=0"};

TEST(Supervision, HelpLines) {
  runPlantCases({
      {{}, "HELP ZERO", "ZERO [ AUTO | SHOW | DEF ] [ chname | chnum{-chnum} ] {offset ratio}", 0},
      {{}, "HELP LIMITS", "LIMITS [ chname | chnum{-chnum} ]", 0},
      {{}, "HELP ALARMS", "ALARMS [ T | M | N | C ] {max}", 0},
      {{}, "HELP MONITORS", "MONITORS [ chname | chnum{-chnum} ]", 0},
      {{}, "HELP BSTREAM", "BSTREAM chnum count minpac maxpac trigger", 0},
      {{"COP E=1"}, "HELP ESCAPE", "HELP ESCAPE [ chname | chnum ] function {data} ...", 0},
  });
}

// With no module that can zero, refusals on AUTO and DEF reply " " while echo is off, but SHOW,
// and anything with echo on, reply "ZERO failed". Disabled channels give 353 ahead of the 354 for
// a module that cannot zero. A range that runs past 30104 or runs backwards gives 352.
TEST(Zero, NoModuleHereZeroes) {
  runPlantCases({
      {{}, "ZERO SHOW 30102", "ZERO failed", 354},
      {{"COP E=1"}, "ZERO SHOW 30102", "ZERO failed", 354},
      {{}, "zero auto 30102", " ", 354},
      {{}, "ZERO AUTO 30100-30104", " ", 354},
      {{}, "ZERO AUTO 30500", " ", 354}, // no control operation at all
      {{"DEFINE 30400 E=1"}, "ZERO AUTO 30400", " ", 354},
      {kAllProbesDisabled, "ZERO AUTO 30100-30104", " ", 353},
      {{"DEFINE 30102 E=0"}, "ZERO AUTO 30102", " ", 353},
      {{"COP E=1"}, "ZERO AUTO 30400-30419", "ZERO failed", 353}, // monitors start disabled
      {{}, "ZERO DEF 30102 12", " ", 358},
      {{}, "ZERO DEF 30102 x 1", " ", 357},
      {{}, "ZERO DEF 30102", " ", 357},
      {{}, "ZERO X 30102", " ", 355},
      {{}, "ZERO", " ", 355},
      {{"COP E=1"}, "ZERO X 30102", "ZERO failed", 355},
      {{}, "ZERO SHOW 30100-30105", "ZERO failed", 352},
      {{}, "ZERO DEF 30100-30105 1 1", " ", 352},
      {{}, "ZERO SHOW 30150-30102", "ZERO failed", 352},
      {{}, "ZERO SHOW nosuch", "ZERO failed", 351},
      {{}, "ZERO SHOW 30199", "ZERO failed", 350},
      {{}, "ZERO AUTO", " ", 350},
  });
}

// Offset and ratio are kept as 16-bit values: 65537 is shown as 1 (65537 - 65536) and 40000 as
// -25536 (40000 - 65536). A range that reaches the monitors still succeeds because they are
// skipped, while a range with only 30500 to 30502 still fails with 354.
TEST(Zero, AModuleThatZeroes) {
  runPlantCases(
      {
          {{}, "ZERO DEF 30102 65537 -3", " ", 0},
          {{"ZERO DEF 30102 65537 -3"}, "ZERO SHOW 30102", "1 -3", 0},
          {{"ZERO DEF 30102 7 -3", "COP E=1"}, "ZERO SHOW 30102", "ZER SHOW 30102 7 -3", 0},
          {{"COP E=1"}, "ZERO DEF 30102 7 40000", "ZER DEF 30102 7 -25536", 0},
          {{"COP E=1"}, "ZERO AUTO 30100-30419", "ZER AUTO 30100-30419", 0}, // monitors skipped
          {{"COP E=1"}, "ZERO Auto 30500-30502", "ZERO failed", 354},
      },
      [](Plant &run) { run.probe.zeroing = true; });
}

// Only probe channels 100 and 102 get limits here; every other probe channel shows "0 0". An
// enabled monitor shows "0 1". The range 30100-30401 yields twelve pairs. Disabled channels drop
// out of the list, and a range that leaves no enabled channel fails with 413.
TEST(Limits, RangesAndItems) {
  auto prepare = [](Plant &run) {
    run.probe.limits[100] = {"-5", "5"};
    run.probe.limits[102] = {"0", "100"};
    run("DEFINE 30400 E=1");
    run("DEFINE 30401 E=1 T=P");
  };
  runPlantCases(
      {
          {{}, "LIMITS 30102", "0 100", 0},
          {{"COP E=1"}, "LIMITS 30102", "LIM 30102 0 100", 0},
          {{}, "LIMITS 30400", "0 1", 0},
          {{}, "LIMITS 30401", "0 100", 0}, // a loop without output works in percent
          {{}, "LIMITS 30100-30401", "-5 5 0 0 0 100 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1 0 100", 0},
          {{"DEFINE 30100 E=0", "DEFINE 30103 E=0"}, "LIMITS 30100-30104", "0 0 0 100 0 0", 0},
          {{"COP E=1", "DEFINE 30100 E=0", "DEFINE 30103 E=0"}, "LIMITS 30100-30104",
           "LIM 30101 0 0 LIM 30102 0 100 LIM 30104 0 0", 0},
          {{"DEFINE 30102 E=0"}, "LIMITS 30102", "LIMITS failed", 413},
          {kAllProbesDisabled, "LIMITS 30100-30104", "LIMITS failed", 413},
          {{}, "LIMITS 30500", "LIMITS failed", 414},
          {{}, "LIMITS", "LIMITS failed", 410},
          {{}, "LIMITS 30199", "LIMITS failed", 410},
          {{}, "LIMITS nosuch", "LIMITS failed", 411},
          {{}, "LIMITS 30150-30102", "LIMITS failed", 412},
      },
      prepare);
}

TEST(Limits, FiveChannelsToAnItemAndFailureLast) {
  Plant run;
  for (const char *line : {"DEFINE 30400 E=1", "DEFINE 30401 E=1"})
    run(line);
  // A separator other than the space shows the grouping. With echo off, values are gathered five
  // channels to an item, with ";" inside an item and a space between items. With echo on, each
  // channel is its own item.
  run.device.core().settings.replySeparator = ";"; // shows where items end
  EXPECT_EQ(run("LIMITS 30100-30401"), "0;0;0;0;0;0;0;0;0;0 0;0;0;0;0;0;0;0;0;0 0;1;0;1");
  run("COP E=1");
  // With echo on there are twelve items of the same length as "LIM;30100;0;0", each followed by a
  // space except the last, hence times 12 minus 1.
  EXPECT_EQ(run("LIMITS 30100-30401").size(), std::string("LIM;30100;0;0 ").size() * 12 - 1);

  // A limit text of "fail" makes the probe fail on channel 102. With echo on, the items already
  // finished for 30100 and 30101 stay in the reply ahead of the failure text, and the outcome is
  // 105.
  run.probe.limits[102] = {"0", "fail"};
  EXPECT_EQ(run("LIMITS 30100-30104"), "LIM;30100;0;0 LIM;30101;0;0 LIMITS;failed");
  EXPECT_EQ(run.last(), 105);
  run("COP E=0");
  EXPECT_EQ(run("LIMITS 30100-30104"), "LIMITS;failed") << "limit texts not yet added are dropped";
}

// Three tripped alarms 400 and 401 on input 102, 407 on 103; 401 is named OVERTEMP.
void trippedPlant(Plant &run) {
  run("DEFINE 30400 T=H S=10 C=30102 E=1");
  run("DEFINE 30401 T=L S=10 C=30102 E=1 N=OVERTEMP");
  run("DEFINE 30407 T=H S=-1 C=30103 E=1");
  run("DEFINE 30408 T=O S=-1 C=30103 E=1");  // on, but no alarm
  run("DEFINE 30409 T=P S=-1 C=30103 E=1");  // a loop, no alarm
  run("DEFINE 30410 T=H S=100 C=30103 E=1"); // clear
  // Going by the alarms expected below, a value equal to the setpoint trips both 30400 (high) and
  // 30401 (low) on 30102.
  run.set(102, "10");
  run("AREAD 30102");
  run("AREAD 30103");
}

// With nothing tripped, the count is "0" and a list is "-". The selector is matched by its first
// letter in either case ("t", "Monitors"). A max of 0 is accepted for the count but refused with
// 431 for the lists. N shows a monitor's name in place of its number where it has one. C lists
// each input once, even when two alarms share it.
TEST(Alarms, CountsAndLists) {
  runPlantCases({
      {{}, "ALARMS T", "0", 0},
      {{}, "ALARMS M", "-", 0},
      {{"COP E=1"}, "ALARMS c", "ALA C -", 0},
      {{"DEFINE 30400 E=1", "WRITE 30400 1"}, "ALARMS T", "0", 0}, // without a link nothing counts
  });
  runPlantCases(
      {
          {{}, "ALARMS T", "3", 0},
          {{}, "ALARMS T 0", "3", 0},
          {{"COP E=1"}, "ALARMS t", "ALA T 3", 0},
          {{}, "ALARMS M", "30400 30401 30407", 0},
          {{}, "ALARMS M 2", "30400 30401", 0},
          {{}, "ALARMS N", "30400 OVERTEMP 30407", 0},
          {{}, "ALARMS N 1", "30400", 0},
          {{}, "ALARMS C", "30102 30103", 0},
          {{}, "ALARMS C 1", "30102", 0},
          {{"COP E=1"}, "ALARMS Monitors 2", "ALA M 30400 30401", 0},
          {{}, "ALARMS M 0", "ALARMS failed", 431},
          {{}, "ALARMS M x", "ALARMS failed", 431},
          {{}, "ALARMS C -1", "ALARMS failed", 431},
          {{}, "ALARMS X", "ALARMS failed", 430},
          {{}, "ALARMS", "ALARMS failed", 430},
          {{"COP E=1"}, "ALARMS", "ALARMS failed", 430},
      },
      trippedPlant);
}

// For each channel in the range, every monitor whose input (C) or W is that channel gives an
// "input monitor W" triple, with N when the monitor has no W. A monitor is listed only once even
// when two channels of the range concern it, and one with no input never appears.
TEST(Monitors, WhichMonitorsConcernTheChannels) {
  auto prepare = [](Plant &run) {
    run("DEFINE 30400 T=H C=30102 W=30103 E=1");
    run("DEFINE 30401 T=L C=30101 W=30200 E=1");
    run("DEFINE 30402 T=O C=30102 E=1");
    run("DEFINE 30403 T=H W=30102 E=1"); // no input: not in the list
  };
  runPlantCases(
      {
          {{}, "MONITORS 30102-30103", "30102 30400 30103 30102 30402 N", 0},
          {{}, "MONITORS 30400", "30102 30400 30103", 0},
          {{}, "MONITORS 30200", "30101 30401 30200", 0},
          {{}, "MONITORS 30100-30419", "30101 30401 30200 30102 30400 30103 30102 30402 N", 0},
          {{"COP E=1"}, "MONITORS 30103", "MON 30102 30400 30103", 0},
          {{}, "MONITORS 30104", "-", 0},
          {{"COP E=1"}, "MONITORS 30104", "MON -", 0},
          {{}, "MONITORS 30403", "-", 0},
          {{}, "MONITORS", "MONITORS failed", 440},
          {{}, "MONITORS 30199", "MONITORS failed", 440},
          {{}, "MONITORS nosuch", "MONITORS failed", 441},
          {{"COP E=1"}, "MONITORS 30150-30102", "MONITORS failed", 442},
      },
      prepare);
}

// Argument checks run before the module is asked. Channel errors give 400, a bad or missing count
// 401, a minpac of 0 or 32767 gives 402, a maxpac below minpac, of 32767 or missing gives 403, and
// a trigger of 2 gives 404. A trigger of 1 yields 117, and otherwise the default module answers
// 405.
TEST(Bstream, ArgumentsAndModuleAnswers) {
  runPlantCases({
      {{}, "BSTREAM 30102 1000 10 100", " ", 405},
      {{"COP E=1"}, "BSTREAM 30102 1000 10 100 0", " ", 405},
      {{}, "BSTREAM 30102 1000 10 100 1", " ", 117},
      {{}, "BSTREAM 30102 1000 100 10", " ", 403},
      {{}, "BSTREAM 30102 1000 10 32767", " ", 403},
      {{}, "BSTREAM 30102 1000 10", " ", 403},
      {{}, "BSTREAM 30102 1000 0 10", " ", 402},
      {{}, "BSTREAM 30102 1000 32767 32767", " ", 402},
      {{}, "BSTREAM 30102 x 10 100", " ", 401},
      {{}, "BSTREAM 30102", " ", 401},
      {{}, "BSTREAM 30102 1 10 100 2", " ", 404},
      {{}, "BSTREAM 30100-30105 1 1 1", " ", 400},
      {{}, "BSTREAM nosuch 1 1 1", " ", 400},
      {{}, "BSTREAM 30500 1 1 1", " ", 400},
      {{"DEFINE 30102 E=0"}, "BSTREAM 30102 1 1 1", " ", 405}, // disabled channels are not refused
      {{"DEFINE 30400 E=1"}, "BSTREAM 30400 1 1 1", " ", 405},
  });
  Plant run;
  run.probe.streamAnswer = 0;
  // The count 4000000000 is above the signed 32-bit range yet reaches the probe unchanged, and the
  // probe's own answer then becomes the command's outcome.
  run("BSTREAM 30102 4000000000 1 2");
  EXPECT_EQ(run.last(), 0);
  EXPECT_EQ(run.probe.streamCount, 4000000000u);
  run.probe.streamAnswer = 77;
  run("BSTREAM 30102 1 1 2");
  EXPECT_EQ(run.last(), 77);
  run.probe.streamAnswer = 9909;
  run.probe.triggerAnswer = 0;
  run("BSTREAM 30102 1 1 2 1");
  EXPECT_EQ(run.last(), 0) << "an armed trigger stands for the stream";
}

// Codes 420 to 423 cover channel and function errors. A disabled channel is not refused and its
// answer is returned as the reply.
TEST(Escape, ArgumentsAndReplies) {
  runPlantCases({
      {{}, "ESCAPE 30102 RESET", "OK", 0},
      {{"COP E=1"}, "ESCAPE 30102 RESET", "ESC 30102 OK", 0},
      {{}, "ESCAPE 30500 X", "ESCAPE failed", 422},
      {{}, "ESCAPE 30400-30401 X", "ESCAPE failed", 421},
      {{}, "ESCAPE NOSUCH X", "ESCAPE failed", 421},
      {{}, "ESCAPE 30150-30102 X", "ESCAPE failed", 421},
      {{}, "ESCAPE 30400", "ESCAPE failed", 423},
      {{}, "ESCAPE", "ESCAPE failed", 420},
      {{}, "ESCAPE 30199 X", "ESCAPE failed", 420},
      {{"DEFINE 30400 E=0"}, "ESCAPE 30400 Check", "Check:End", 0}, // a disabled channel still answers
  });
  // Thirteen data words make the line longer than 80 characters; only the first 60 characters of
  // the function and data reach the probe.
  Plant run;
  std::string words = "F";
  for (int i = 0; i < 13; ++i)
    words += " data" + std::to_string(i);
  ASSERT_GT(words.size(), 80u);
  run("ESCAPE 30101 " + words);
  EXPECT_EQ(run.probe.lastEscape, words.substr(0, 60));
}

} // namespace
