// Monitor channels: configuration, the evaluation of alarms and on/off controllers, the
// driving of shared outputs, the alarm read, the background scan and the Check escape.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/device/monitor_fixture.h"

namespace {

using qvl::test::Case;
using qvl::test::Plant;

// A fresh monitor channel is disabled, so READ refuses with 313. Its defaults are mode Z, R=04 and
// unit state, and choosing T=P switches the unit to calculated.
TEST(Monitor, NewChannelIsDisabledAndDescribesItself) {
  Plant run;
  EXPECT_EQ(run("READ 30400"), "READ failed");
  EXPECT_EQ(run.last(), 313);
  EXPECT_EQ(run("DESCRIBE 30419"), "30419 XRW C DHL E01 MZ N O R00-19 S THLOP U W");
  EXPECT_EQ(run("SHOW 30400"), "30400 N= E=0 M=Z T=H C=N D=H O=0 R=04 S=0 U=state W=N");
  EXPECT_EQ(run("DHW"), "01 Probe 0 5 02 Probe 0 5 04 Monitor 0 20 05 Silent 0 3");
  run("DEFINE 30401 T=P");
  EXPECT_EQ(run("SHOW 30401 U"), "30401 U=calculated");
}

TEST(Monitor, ConfigureRefusesInOrder) {
  // Each refusal code names the first rule broken: D is checked before C, and C before W. The
  // watched input C cannot be a monitor channel or a channel that does not exist.
  const std::vector<Case> cases = {
      {{}, "DEFINE 30400 M=X", " ", 212},
      {{}, "DEFINE 30400 T=X", " ", 223},
      {{}, "DEFINE 30400 D=X", " ", 206},
      {{}, "DEFINE 30400 R=20", " ", 219},
      {{}, "DEFINE 30400 E=2", " ", 207},
      {{}, "DEFINE 30400 F=1", " ", 208},
      {{}, "DEFINE 30400 I=1", " ", 210},
      {{}, "DEFINE 30400 C=30401", " ", 228}, // a monitor channel cannot be watched
      {{}, "DEFINE 30400 C=30199", " ", 228}, // nor a channel that does not exist
      {{}, "DEFINE 30400 W=30401", " ", 226},
      {{}, "DEFINE 30400 W=30105", " ", 226},
      {{}, "DEFINE 30400 D=X C=30401", " ", 206}, // D is checked before C
      {{}, "DEFINE 30400 C=30401 W=30402", " ", 228},
      {{"COP E=1"}, "define 30400 t=l d=l r=0 c=30100 w=30500 e=1",
       "DEF 30400 E=1 T=L C=30100 D=L R=00 W=30500", 0},
      {{"DEFINE 30400 C=30100 W=30101 E=1", "DEFINE 30400 C=N W=N"}, "SHOW 30400 C W E", "30400 E=1 C=N W=N", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    Plant run;
    for (const std::string &b : c.before)
      run(b);
    EXPECT_EQ(run(c.line), c.reply);
    EXPECT_EQ(run.last(), c.outcome);
    // Check gives one P for each link in the monitor list. Only a successful line with e=1, the
    // lower-case echoed one, leaves an enabled channel with an input, and so a link.
    EXPECT_EQ(run.check(), "Check:" + std::string(c.outcome == 0 && c.line.find("e=1") != std::string::npos ? "P " : "") + "End");
  }
}

// The input (Probe 100) takes each value in turn; the monitor 400 is read after each.
struct Step {
  const char *value;
  const char *reading;
  const char *output; // what the output channel 101 was last written ("" never)
  // How many monitors hold output 101 after the read.
  int hold;
};

struct Evaluation {
  const char *name;
  const char *definition;
  std::vector<Step> steps;
};

TEST(Monitor, EvaluationOfEachKind) {
  // A high alarm trips at S and clears only below its reset level O, and a low alarm mirrors this,
  // clearing only above O. A value that is no number (nan) leaves the state as it is. A reset
  // level above a high alarm's S means it never clears, as -1e9 still reads 1. Without W, nothing
  // is written and no hold is taken.
  const Evaluation table[] = {
      {"high alarm trips at its level and clears below the reset level",
       "DEFINE 30400 T=H S=10 O=5 C=30100 W=30101 E=1",
       {{"9.9", "0", "", 0}, {"10", "1", "1", 1}, {"7", "1", "1", 1}, {"5", "1", "1", 1}, {"nan", "1", "1", 1},
        {"4.9", "0", "0", 0}, {"12", "1", "1", 1}}},
      {"low alarm trips at its level and clears above the reset level",
       "DEFINE 30400 T=L S=10 O=15 C=30100 W=30101 E=1",
       {{"11", "0", "", 0}, {"10", "1", "1", 1}, {"15", "1", "1", 1}, {"15.1", "0", "0", 0}}},
      {"on/off controller switches on at S and off below O", "DEFINE 30400 T=O S=10 O=5 C=30100 W=30101 E=1",
       {{"10", "1", "1", 1}, {"6", "1", "1", 1}, {"4", "0", "0", 0}, {"11", "1", "1", 1}}},
      {"an alarm without reset level latches", "DEFINE 30400 T=H S=10 O=1e10 C=30100 W=30101 E=1",
       {{"10", "1", "1", 1}, {"-1e9", "1", "1", 1}}},
      {"without output the alarm still trips", "DEFINE 30400 T=H S=10 O=5 C=30100 E=1",
       {{"10", "1", "", 0}, {"0", "0", "", 0}}},
  };
  for (const Evaluation &e : table) {
    SCOPED_TRACE(e.name);
    Plant run;
    run(e.definition);
    ASSERT_EQ(run.last(), 0);
    for (const Step &s : e.steps) {
      SCOPED_TRACE(s.value);
      run.set(100, s.value);
      EXPECT_EQ(run("READ 30400"), s.reading);
      EXPECT_EQ(run.written(101), s.output);
      EXPECT_EQ(run.hold(101), s.hold);
    }
  }
}

TEST(Monitor, InvertedOutputAndSharedHolds) {
  Plant run;
  // D=L inverts the output: switching on writes 0 and switching off writes 1. Both monitors drive
  // 102, and its hold counts how many of them are on.
  run("DEFINE 30400 T=H S=10 O=5 D=L C=30100 W=30102 E=1");
  run("DEFINE 30401 T=L S=0 O=3 D=L C=30101 W=30102 E=1");
  run.set(100, "20");
  run("READ 30400");
  EXPECT_EQ(run.written(102), "0"); // on, inverted
  EXPECT_EQ(run.hold(102), 1);
  run.set(101, "-1");
  run("READ 30401");
  EXPECT_EQ(run.hold(102), 2);
  // Cleared so that a missing entry shows no write happened while 401 still held 102.
  run.probe.written.clear();
  run.set(100, "0");
  run("READ 30400");
  EXPECT_EQ(run.hold(102), 1);
  EXPECT_EQ(run.probe.written.count(102), 0u) << "the output stays on while another monitor holds it";
  run.set(101, "4");
  run("READ 30401");
  EXPECT_EQ(run.hold(102), 0);
  EXPECT_EQ(run.written(102), "1"); // off, inverted
  EXPECT_EQ(run.check(), "Check:P P End");
}

TEST(Monitor, WritingAnAlarm) {
  Plant run;
  run("DEFINE 30400 T=H S=10 O=1e10 C=30100 W=30101 E=1");
  run.set(100, "50");
  run("READ 30400");
  ASSERT_EQ(run.hold(101), 1);
  run.set(100, "0");
  run.probe.written.clear();
  // WRITE 0 releases a latched alarm's hold without writing the output. WRITE 1 marks it tripped
  // without taking a hold.
  run("WRITE 30400 0");
  EXPECT_EQ(run.last(), 0);
  EXPECT_EQ(run.hold(101), 0) << "a latched alarm gives up its hold when written 0";
  EXPECT_EQ(run.probe.written.count(101), 0u) << "without writing the output";
  EXPECT_EQ(run("READ 30400"), "0");
  run("WRITE 30400 1"); // marks the alarm tripped without touching the output
  EXPECT_EQ(run("ALARMS T"), "1");
  EXPECT_EQ(run.hold(101), 0);
  EXPECT_EQ(run("READ 30400"), "1");

  // A value that is not a number, or no value at all, is refused with 324.
  const std::vector<std::pair<std::string, int16_t>> refused = {
      {"WRITE 30400 x", 324}, {"WRITE 30400 ", 324}};
  for (const auto &[line, outcome] : refused) {
    run(line);
    EXPECT_EQ(run.last(), outcome) << line;
  }
  run("DEFINE 30401 T=O C=30100 E=1");
  run("WRITE 30401 1");
  // An on/off controller (T=O) cannot be written and refuses with 322.
  EXPECT_EQ(run.last(), 322);
  run("DEFINE 30402 E=1"); // enabled, no input: nothing to latch
  run("WRITE 30402 1");
  EXPECT_EQ(run.last(), 0);
  EXPECT_EQ(run("ALARMS T"), "1");
}

TEST(Monitor, RedefiningOrRemovingATrippedAlarmReleasesItsOutput) {
  // Each line changes S, disables, clears, unlinks C, or removes or replaces the Monitor module.
  // Each must leave output 101 written 0, with no hold and no tripped alarm.
  const std::vector<std::string> removals = {"DEFINE 30400 S=20", "DEFINE 30400 E=0", "CLEAR 30400",
                                             "DEFINE 30400 C=N", "CHW 4 NONE", "CHW 4 Monitor"};
  for (const std::string &line : removals) {
    SCOPED_TRACE(line);
    Plant run;
    run("DEFINE 30400 T=H S=10 O=5 C=30100 W=30101 E=1");
    run.set(100, "15");
    run("READ 30400");
    ASSERT_EQ(run.hold(101), 1);
    run(line);
    EXPECT_EQ(run.last(), 0);
    EXPECT_EQ(run.hold(101), 0);
    EXPECT_EQ(run.written(101), "0");
    EXPECT_EQ(run("ALARMS T"), "0");
  }
}

TEST(Monitor, FailedDefineRelinksAsBefore) {
  Plant run;
  run("DEFINE 30401 N=TAKEN");
  run("DEFINE 30400 T=H S=10 O=5 C=30100 W=30101 E=1");
  run.set(100, "15");
  run("READ 30400");
  // The working copy is relinked to 102 before the name fails.
  run("DEFINE 30400 C=30102 N=TAKEN");
  // The refused DEFINE keeps the record's C=30100 and relinks it there, but the alarm restarts
  // clear, so the hold on 101 is released. 30102 is left without watchers, and the next read trips
  // the alarm again.
  EXPECT_NE(run.last(), 0);
  EXPECT_EQ(run("SHOW 30400 C"), "30400 C=30100");
  EXPECT_EQ(run.check(), "Check:P End");
  EXPECT_EQ(run.hold(101), 0) << "the relinked alarm starts clear";
  EXPECT_EQ(run("MONITORS 30102"), "-");
  EXPECT_EQ(run("READ 30400"), "1");
  EXPECT_EQ(run.hold(101), 1);
}

TEST(Monitor, AlarmReadMarksTrippedAlarmsInChannelOrder) {
  Plant run;
  // At 12, 402 stays clear (S=100), 401 trips and is shown by its name HOT, and low alarm 400
  // trips because 12 is at or below 50. In the reply, low alarms follow a backslash and high ones
  // a slash, in channel order.
  run("DEFINE 30402 T=H S=100 C=30100 E=1");
  run("DEFINE 30401 T=H S=10 O=5 C=30100 E=1 N=HOT");
  run("DEFINE 30400 T=L S=50 O=60 C=30100 E=1");
  run("DEFINE 30403 T=H S=0 C=30101 E=1");
  run.set(100, "12");
  EXPECT_EQ(run("READ 30100"), "12");
  EXPECT_EQ(run("ALARMS T"), "0") << "a plain read evaluates nothing";
  EXPECT_EQ(run("AREAD 30100"), "12\\30400/HOT");
  EXPECT_EQ(run("ALARMS T"), "2");
  run("COP E=1");
  run.set(100, "55");
  // 400 stays tripped up to its reset level 60.
  EXPECT_EQ(run("AREAD 30100-30101"), "ARE 30100 55\\30400/HOT ARE 30101 0/30403");
  // Text that is not a number passes through with no alarms, while a failing read refuses the
  // whole AREAD with 105.
  run.set(100, "text");
  EXPECT_EQ(run("AREAD 30100"), "ARE 30100 text") << "a value that is no number evaluates nothing";
  run.set(100, "fail");
  EXPECT_EQ(run("AREAD 30100"), "AREAD failed");
  EXPECT_EQ(run.last(), 105);
}

TEST(Monitor, ScanEvaluatesEveryRPlusFirstVisit) {
  struct {
    const char *r;
    int visits;
    int evaluations;
  } cases[] = {{"0", 10, 10}, {"4", 10, 2}, {"4", 11, 3}, {"19", 20, 1}, {"19", 21, 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("R=") + c.r + " visits " + std::to_string(c.visits));
    Plant run;
    run(std::string("DEFINE 30400 T=H S=10 O=5 C=30100 E=1 R=") + c.r);
    // Cleared after the DEFINE, so that only evaluations made by the scan steps are counted.
    run.probe.readCodes.clear();
    for (int i = 0; i < c.visits; ++i)
      qvl::dev::monitorScanStep(run.device.core());
    EXPECT_EQ(run.evaluations(), c.evaluations);
  }
}

TEST(Monitor, ScanVisitsEachLinkInTurnAndTripsAlarms) {
  Plant run;
  run("DEFINE 30400 T=H S=10 O=5 C=30100 W=30102 E=1 R=0");
  run("DEFINE 30401 T=H S=10 O=5 C=30101 W=30103 E=1 R=0");
  run("DEFINE 30402 T=H S=10 O=5 C=30101 W=30104 E=0 R=0"); // disabled: not in the list
  run.set(100, "20");
  run.set(101, "20");
  // With R=0 and two links, two steps evaluate each link once, tripping both alarms.
  qvl::dev::monitorScanStep(run.device.core());
  qvl::dev::monitorScanStep(run.device.core());
  EXPECT_EQ(run.hold(102) + run.hold(103), 2);
  EXPECT_EQ(run.hold(104), 0);
  EXPECT_EQ(run("ALARMS M"), "30400 30401");
  qvl::dev::monitorScanStep(run.device.core()); // back at the head after the last link
  run("CLEAR 30400");
  run("CLEAR 30401");
  qvl::dev::monitorScanStep(run.device.core()); // an empty list is no fault
  EXPECT_EQ(run.check(), "Check:End");
}

// Each case corrupts one field of the third link, its record or the watcher table. Check must then
// fail just that link with the given F code while the first two still pass.
TEST(Monitor, CheckFindsEachInconsistency) {
  using Device = qvl::dev::ChannelDevice;
  using qvl::dev::MonitorLink;
  struct {
    const char *code;
    void (*corrupt)(Device &, MonitorLink &);
  } cases[] = {
      {"F1 ", [](Device &, MonitorLink &l) { l.channel = 300; }},
      {"F2 ", [](Device &d, MonitorLink &l) { l.record = d.channels.record(403); }},
      {"F3 ", [](Device &, MonitorLink &l) { l.record->mode = 'A'; }},
      {"F4 ", [](Device &, MonitorLink &l) { l.record->enabled = '0'; }},
      {"F5 ", [](Device &, MonitorLink &l) { l.record->typeState = nullptr; }},
      {"F6 ", [](Device &, MonitorLink &l) { l.record->inputChannel = 102; }},
      {"F7 ", [](Device &d, MonitorLink &) { qvl::dev::monitorState(d).setFirstWatcher(101, nullptr); }},
      {"F8 ", [](Device &, MonitorLink &l) { l.record->kind = 'P', l.loopSlot = 16; }},
      {"F9 ", [](Device &, MonitorLink &l) { l.record->kind = 'P', l.loopSlot = 3; }},
      {"F10 ", [](Device &, MonitorLink &l) { l.record->output = qvl::dev::kNoChannel; }},
      {"F11 ", [](Device &, MonitorLink &l) { l.output = 10102; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.code);
    Plant run;
    run("DEFINE 30400 T=H C=30100 W=30101 E=1");
    run("DEFINE 30401 T=H C=30100 E=1");
    run("DEFINE 30402 T=H C=30101 W=30102 E=1");
    ASSERT_EQ(run.check(), "Check:P P P End");
    // The last link, alone on its input, so that the others stay sound.
    MonitorLink &third = *qvl::dev::monitorState(run.device.core()).head->next->next;
    MonitorLink saved = third;
    qvl::dev::ChannelRecord record = *third.record;
    c.corrupt(run.device.core(), third);
    EXPECT_EQ(run.check(), std::string("Check:P P ") + c.code + "End");
    // Put things back so that the device can be torn down.
    third = saved;
    *third.record = record;
    // Restores 101's first watcher, which the F7 case sets to null.
    qvl::dev::monitorState(run.device.core()).setFirstWatcher(101, &third);
  }
}

TEST(Monitor, CheckReplyKeepsWithinItsRoom) {
  Plant run;
  run("CHW 3 Monitor");
  for (int slot : {3, 4})
    for (int i = 0; i < 20; ++i)
      run("DEFINE 3" + std::to_string(slot * 100 + i + 10000).substr(1) + " C=30100 E=1");
  std::string expected = "Check:";
  for (int i = 0; i < 38; ++i)
    expected += "P ";
  // Forty links outgrow the reply's room: the expected reply lists 38 P entries, then +2, then a
  // final P.
  EXPECT_EQ(run.check(), expected + "+2 P End");
  // The third link, channel 302 of slot 3, gets a channel outside the monitor slots and fails with
  // F1. It is set back to 302 afterwards.
  qvl::dev::monitorState(run.device.core()).head->next->next->channel = 999; // a link far beyond the listed ones fails
  std::string fails = run.check();
  EXPECT_EQ(fails.substr(0, 16), "Check:P P F1 P P");
  qvl::dev::monitorState(run.device.core()).head->next->next->channel = 302;
}

TEST(Monitor, EscapesMenuAndUnknown) {
  // Escape names match without regard to case. Check may be shortened to three letters, but Menu
  // may not, though a longer word such as MENUS still matches. An unknown name is refused with
  // 423, and T=P adds the controller entries to the menu.
  const std::vector<Case> cases = {
      {{}, "ESCAPE 30400 menu", "Check", 0},
      {{}, "ESCAPE 30400 MENUS", "Check", 0},
      {{"DEFINE 30400 T=P"}, "ESCAPE 30400 Menu", "Prop Integ Deriv Check", 0},
      {{"COP E=1"}, "ESCAPE 30400 Men", "ESCAPE failed", 423},
      {{}, "ESCAPE 30400 Bogus", "ESCAPE failed", 423},
      {{}, "ESCAPE 30400 check", "Check:End", 0},
      {{"COP E=1"}, "ESCAPE 30400 Che", "ESC 30400 Check:End", 0},
      {{}, "ESCAPE 30400 Pro 1", "ESCAPE failed", 423}, // no loop slot without kind P
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    Plant run;
    for (const std::string &b : c.before)
      run(b);
    EXPECT_EQ(run(c.line), c.reply);
    EXPECT_EQ(run.last(), c.outcome);
  }
}

TEST(Monitor, ReplacedModulesKeepTheListConsistent) {
  Plant run;
  // 400 drives slot 2's channel 200, and 402 watches slot 2's channel 201 and shares output 101
  // with 401. So replacing slot 2 touches an output, an input and a shared hold.
  run("DEFINE 30400 T=H S=10 O=5 C=30100 W=30200 E=1");
  run("DEFINE 30401 T=H S=10 O=5 C=30100 W=30101 E=1");
  run("DEFINE 30402 T=H S=10 O=5 C=30201 W=30101 E=1");
  run.set(100, "20");
  run.set(201, "20");
  run("AREAD 30100");
  run("AREAD 30201");
  ASSERT_EQ(run.hold(101), 2);
  ASSERT_EQ(run.hold(200), 1);

  // Replacing slot 2 with Probe keeps every link, but the alarms tied to its old channels restart
  // clear. The hold on 200 drops to 0 and the hold on 101 to 1.
  run("CHW 2 Probe"); // the new channels stand in for the old ones
  EXPECT_EQ(run.last(), 0);
  EXPECT_EQ(run.check(), "Check:P P P End");
  EXPECT_EQ(run.hold(101), 1) << "the alarm watching the new channel starts clear";
  EXPECT_EQ(run.hold(200), 0);
  EXPECT_EQ(run("MONITORS 30200-30204"), "30100 30400 30200 30201 30402 30101");
  // Reading 100 trips 400 and 401 again, and 400 retakes the hold on 200.
  EXPECT_EQ(run("AREAD 30100-30101"), "20/30400/30401 1"); // 101 was written on by 401
  EXPECT_EQ(run.hold(200), 1);

  run("CHW 2 Silent"); // channels that exist, though they cannot be read
  EXPECT_EQ(run.check(), "Check:P P P End");
  EXPECT_EQ(run("SHOW 30402 C W"), "30402 C=30201 W=30101");
  EXPECT_EQ(run.hold(101), 1);

  run("CHW 2 NONE"); // the watched and the driven channel are gone
  // 402 loses its watched channel and with it its link; 400 loses its output W but keeps its link.
  EXPECT_EQ(run.check(), "Check:P P End");
  EXPECT_EQ(run("SHOW 30402 C W"), "30402 C=N W=30101");
  EXPECT_EQ(run("SHOW 30400 C W"), "30400 C=30100 W=N");

  run("CHW 1 Monitor"); // the watched channel becomes a monitor channel
  // Both remaining links lose their input when it becomes a monitor channel, leaving an empty list
  // and no tripped alarm.
  EXPECT_EQ(run.check(), "Check:End");
  EXPECT_EQ(run("SHOW 30400 C W"), "30400 C=N W=N");
  EXPECT_EQ(run("SHOW 30401 C W"), "30401 C=N W=N");
  EXPECT_EQ(run("ALARMS T"), "0");
}

// A disabled output refuses the hold, and a hold never taken is not given back. A hold already
// taken is still dropped once the output is disabled, even though the output cannot be written.
TEST(Monitor, DisabledOutputStillLosesTheHold) {
  Plant run;
  run("DEFINE 30400 T=H S=10 O=5 C=30100 W=30101 E=1");
  run("DEFINE 30101 E=0"); // the output refuses the hold
  run.set(100, "20");
  run("READ 30400");
  EXPECT_EQ(run.hold(101), 0);
  run("DEFINE 30101 E=1");
  run.set(100, "0");
  run("READ 30400");
  EXPECT_EQ(run.hold(101), 0) << "a hold that was never taken is not given back";
  run.set(100, "20");
  run("READ 30400");
  ASSERT_EQ(run.hold(101), 1);
  run("DEFINE 30101 E=0"); // disabled while held
  run.set(100, "0");
  run("READ 30400");
  EXPECT_EQ(run.hold(101), 0) << "the hold goes even though the output cannot be written";
}

TEST(Monitor, OtherControlRequestsAreNotSupported) {
  Plant run;
  const qvl::dev::ModuleType &type = run.device.core().channels.typeOf(400);
  qvl::dev::ControlRequest request;
  request.code = qvl::dev::request::kService;
  // The monitor type answers 9909 to a control request it does not handle, here a service request.
  EXPECT_EQ(type.ops.control(run.device.core(), type, 400, run.device.core().channels.record(400), request), 9909);
}

} // namespace
