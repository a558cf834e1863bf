// PID loops of monitor channels of kind P: slots, the start of a loop, the control step
// on the device clock, clamping, the range a P channel reports, and the tuning escapes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/device/monitor_fixture.h"

namespace {

using qvl::test::Case;
using qvl::test::Plant;

// Input 100 ranges 0 to 200, output 101 ranges 0 to 10 and stands at 4 (bias 40 %).
class Loop : public ::testing::Test {
protected:
  // If DEFINE fails, the ASSERT aborts SetUp and gtest skips the test body, so no test runs
  // against a loop that was never defined.
  void SetUp() override {
    run.probe.limits[100] = {"0", "200"};
    run.probe.limits[101] = {"0", "10"};
    run.set(101, "4");
    run.set(100, "120"); // 10 % of the input range above the set point
    // S is the set point in input units and E=1 enables the loop, which is what starts it; C and W
    // name the channels the probe knows as 100 and 101.
    run("DEFINE 30400 T=P S=100 C=30100 W=30101 E=1");
    ASSERT_EQ(run.last(), 0);
  }
  // Parses the text the probe holds as written to channel 101; std::stod throws, failing the test,
  // if that text is not a number.
  double output() { return std::stod(run.written(101)); }
  // The single loop from SetUp is expected in slot 0; the reference reads live state, so a call
  // after each step sees the new integral.
  const qvl::dev::LoopSlot &slot() { return qvl::dev::monitorState(run.device.core()).loops[0]; }

  Plant run;
};

TEST_F(Loop, ProportionalStepOfTenPercent) {
  run("ESCAPE 30400 Pro 1");
  // The first step takes the output over where it stands.
  EXPECT_EQ(run("READ 30400"), "4");
  EXPECT_EQ(run.written(101), "4");
  // Worked step: gain 1 times a 10 % error is 10 % of the 10-wide output range, 1.0, added to the
  // bias 4, giving 5.
  run.clock.advance(1000);
  run("READ 30400");
  EXPECT_NEAR(output(), 5.0, 1e-3) << "10 % of the output range above the bias";
  run.clock.advance(1000);
  run("READ 30400");
  // The default integral time is 99999.9 s (see TuningEscapes), so one second of a 10 % error
  // barely moves the output.
  EXPECT_NEAR(output(), 5.0, 1e-3) << "the integral term is negligible at this integral time";
}

TEST_F(Loop, StepsNeedAtLeastATenthOfASecond) {
  run("ESCAPE 30400 Pro 1");
  run("READ 30400");
  run.clock.advance(1000);
  std::string reading = run("READ 30400");
  run.probe.written.clear();
  // The input jumps to its top, a 50 % error, so any step taken inside the 0.1 s would change the
  // output and appear as a write.
  run.set(100, "200");
  run.clock.advance(99);
  EXPECT_EQ(run("READ 30400"), reading) << "within 0.1 s the reading repeats the last output";
  EXPECT_EQ(run.probe.written.count(101), 0u);
  // The background scan is held to the same 0.1 s rule as a READ.
  qvl::dev::monitorScanStep(run.device.core());
  EXPECT_EQ(run.probe.written.count(101), 0u);
  // At exactly 100 ms after the last step the loop steps, so the bound is inclusive.
  run.clock.advance(1);
  run("READ 30400");
  EXPECT_EQ(run.probe.written.count(101), 1u) << "0.1 s after the last step the loop steps";
}

TEST_F(Loop, StepsAcrossTheWrapOfTheMillisecondCount) {
  // 256 ms before the 32-bit millisecond count wraps.
  run.clock.set(0xFFFFFF00u);
  run("ESCAPE 30400 Pro 1");
  run("READ 30400");
  run.probe.written.clear();
  // 0x200 = 512 ms puts the clock at 0x100 after the wrap; the expected step needs the elapsed
  // time taken modulo 2^32 (0x100 − 0xFFFFFF00 = 0x200), not as a negative gap.
  run.clock.advance(0x200);
  run("READ 30400");
  EXPECT_NEAR(output(), 5.0, 1e-3);
}

TEST_F(Loop, OutputClampsAndTheIntegralHolds) {
  // Gain 100 on a 10 % error asks for 1000 % of the output range, far past the top.
  run("ESCAPE 30400 Pro 100");
  run("READ 30400");
  run.clock.advance(1000);
  run("READ 30400");
  // The clamp sits 0.05 % of the range inside each end: 10 − 0.005 = 9.995 here, and 0.005 at the
  // bottom below.
  EXPECT_NEAR(output(), 9.995, 1e-4);
  EXPECT_FLOAT_EQ(slot().integral, 0) << "the integral does not grow past the top";
  run.clock.advance(1000);
  // Input 0 is 100 under the set point, a −50 % error, which with gain 100 drives the output into
  // the bottom clamp.
  run.set(100, "0");
  run("READ 30400");
  EXPECT_NEAR(output(), 0.005, 1e-5);
  EXPECT_FLOAT_EQ(slot().integral, 0);
  run("ESCAPE 30400 Pro 0.01");
  // Input 101 is a 0.5 % error; gain 0.01 keeps the output inside the range, so one second later
  // the integral is 0.5, the error in percent times the seconds.
  run.set(100, "101");
  run.clock.advance(1000);
  run("READ 30400");
  EXPECT_FLOAT_EQ(slot().integral, 0.5f) << "inside the range the integral grows again";
}

TEST_F(Loop, NegativeGainReversesTheAction) {
  // Gain −1 turns the 10 % error into a drop of 1.0 from the bias: 4 − 1 = 3.
  run("ESCAPE 30400 Pro -1");
  run("READ 30400");
  run.clock.advance(1000);
  run("READ 30400");
  EXPECT_NEAR(output(), 3.0, 1e-3);
}

TEST_F(Loop, RangeComesFromTheOutput) {
  // The reported limits are the output's 0 to 10, not the input's 0 to 200.
  EXPECT_EQ(run("LIMITS 30400"), "0 10");
  run("COP E=1");
  // With COP E=1 the reply is prefixed with LIM and the channel number.
  EXPECT_EQ(run("LIMITS 30400-30401"), "LIM 30400 0 10");
}

TEST_F(Loop, DisablingStartsTheLoopAgainRedefiningDoesNot) {
  run("ESCAPE 30400 Pro 1");
  run("READ 30400");
  run.clock.advance(1000);
  run("READ 30400");
  // Set point 110 leaves an error of 10 over 200, 5 %; the bias is still the 4 taken at the start,
  // so the output is 4 + 0.5 = 4.5, not 5 + 0.5.
  run("DEFINE 30400 S=110"); // relinked, not started again: the next step is a full one
  run.clock.advance(1000);
  run("READ 30400");
  EXPECT_NEAR(output(), 4.5, 1e-2);
  EXPECT_EQ(run("ESCAPE 30400 Pro"), "Prop gain constant 1") << "tuning lasts across redefinitions";
  // Disabling and enabling does restart the loop: the output moves to 8 in between, and the first
  // step afterwards takes 8 as its bias.
  run("DEFINE 30400 E=0");
  run.set(101, "8");
  run("DEFINE 30400 E=1");
  run.clock.advance(1000);
  EXPECT_EQ(run("READ 30400"), "8") << "a started loop takes the output over where it stands";
  // The gain survives a disable and enable just as it survives a redefinition.
  EXPECT_EQ(run("ESCAPE 30400 Pro"), "Prop gain constant 1");
}

TEST(Pid, WithoutOutputTheLoopWorksInPercent) {
  Plant run;
  // The input reports no range (both limits read 0): the loop takes 0 to 100.
  run("DEFINE 30400 T=P S=0 C=30100 E=1");
  EXPECT_EQ(run("LIMITS 30400"), "0 100");
  // The first reading, 50, is the middle of 0 to 100 and becomes the bias of the next step.
  EXPECT_EQ(run("READ 30400"), "50");
  run("ESCAPE 30400 Pro 1");
  // Input 10 against set point 0 is a 10 % error of 0 to 100; after 500 ms, past the 0.1 s
  // minimum, gain 1 gives 50 + 10 = 60.
  run.set(100, "10");
  run.clock.advance(500);
  std::string reading = run("READ 30400");
  EXPECT_NEAR(std::stod(reading), 60.0, 1e-2);
  // No W was given, so nothing reaches the probe.
  EXPECT_EQ(run.probe.written.size(), 0u);
}

TEST(Pid, FailedRangeReadsUseTheDefaults) {
  Plant run;
  // The limits and the output's own value all fail to read, yet DEFINE succeeds, the range falls
  // back to 0 to 100 and the loop starts at 50.
  run.probe.limits[100] = {"fail", "fail"};
  run.probe.limits[101] = {"fail", "fail"};
  run.set(101, "fail");
  run("DEFINE 30400 T=P S=0 C=30100 W=30101 E=1");
  EXPECT_EQ(run.last(), 0);
  EXPECT_EQ(run("LIMITS 30400"), "0 100");
  run.set(100, "0");
  EXPECT_EQ(run("READ 30400"), "50");
}

TEST(Pid, SixteenLoopSlots) {
  Plant run;
  for (int i = 0; i < 16; ++i) {
    // Builds 30400 to 30415, padding single digits with a zero.
    run("DEFINE 304" + std::string(i < 10 ? "0" : "") + std::to_string(i) + " T=P");
    ASSERT_EQ(run.last(), 0) << i;
  }
  run("DEFINE 30416 T=P");
  // A 17th loop finds no free slot and fails with 103, and the channel is left as type H.
  EXPECT_EQ(run.last(), 103);
  EXPECT_EQ(run("SHOW 30416 T"), "30416 T=H");
  // Turning 30403 into an O channel frees slot 3, which the next P channel takes; owner stores
  // 30416 as 416.
  run("DEFINE 30403 T=O");
  run("DEFINE 30416 T=P");
  EXPECT_EQ(run.last(), 0);
  EXPECT_EQ(qvl::dev::monitorState(run.device.core()).loops[3].owner, 416);
  // Channel numbers follow the module position (600 for position 6 in read_write_test), so
  // removing position 4 takes every 304xx loop and frees all slots.
  run("CHW 4 NONE");
  for (const qvl::dev::LoopSlot &slot : qvl::dev::monitorState(run.device.core()).loops)
    EXPECT_EQ(slot.owner, qvl::dev::kNoChannel);
}

TEST(Pid, TuningEscapes) {
  // Names match without case and by prefix. A name with no number or with x answers with the gain,
  // here 0. The gain accepts −9999.9 and refuses 10000. Integral time is bounded by the float
  // values of 0.1 and 99999.9, and derivative time runs 0 to 9999.9. A refused value (425) keeps
  // the old setting, retyping as H and back resets the gain, and a non-P channel gives 423.
  const std::vector<Case> cases = {
      {{}, "ESCAPE 30400 Pro 2.5", "Prop gain constant 2.5", 0},
      {{}, "ESCAPE 30400 Pro", "Prop gain constant 0", 0},
      {{}, "ESCAPE 30400 pro x", "Prop gain constant 0", 0},
      {{}, "ESCAPE 30400 Proportional 3", "Prop gain constant 3", 0},
      {{}, "ESCAPE 30400 Pro -9999.9", "Prop gain constant -9999.9", 0},
      {{}, "ESCAPE 30400 Pro 10000", "ESCAPE failed", 425},
      {{}, "ESCAPE 30400 Int", "Integ time 99999.9 seconds", 0},
      {{}, "ESCAPE 30400 Int 0.05", "ESCAPE failed", 425},
      {{}, "ESCAPE 30400 Int 0.1", "ESCAPE failed", 425},     // just below the single-precision 0.1
      {{}, "ESCAPE 30400 Int 99999.9", "ESCAPE failed", 425}, // just above the single-precision 99999.9
      {{}, "ESCAPE 30400 Int 0.11", "Integ time 0.11 seconds", 0},
      {{}, "ESCAPE 30400 Int 99999.8", "Integ time 99999.8 seconds", 0},
      {{}, "ESCAPE 30400 Int 00000000000000000000005", "ESCAPE failed", 425}, // read from 25 characters
      {{"ESCAPE 30400 Int 0.05"}, "ESCAPE 30400 Int", "Integ time 99999.9 seconds", 0},
      {{}, "ESCAPE 30400 Der 0", "Deriv time 0 seconds", 0},
      {{}, "ESCAPE 30400 Der 9999.9", "Deriv time 9999.9 seconds", 0},
      {{}, "ESCAPE 30400 Der -1", "ESCAPE failed", 425},
      {{"COP E=1"}, "ESCAPE 30400 Der 2", "ESC 30400 Deriv time 2 seconds", 0},
      {{"ESCAPE 30400 Pro 2.5", "DEFINE 30400 T=H", "DEFINE 30400 T=P"}, "ESCAPE 30400 Pro",
       "Prop gain constant 0", 0},
      {{"DEFINE 30400 T=O"}, "ESCAPE 30400 Int 1", "ESCAPE failed", 423},
  };
  // Each case gets a fresh plant, so tuning never carries from one case into the next.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    Plant run;
    run("DEFINE 30400 T=P");
    for (const std::string &b : c.before)
      run(b);
    EXPECT_EQ(run(c.line), c.reply);
    EXPECT_EQ(run.last(), c.outcome);
  }
}

} // namespace
