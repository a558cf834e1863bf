// READ, AREAD and WRITE, the read and write paths, and the formatting of values.
#include <gtest/gtest.h>

#include "device/channels/values.h"
#include "tests/device/device_fixture.h"

namespace {

using qvl::test::DeviceRun;

// Codes: 310 for no channel and for 30105, 311 for an unknown name, 312 for a reversed range, 313
// for a disabled channel (alone or a whole range), 314 for 30500, and 105 passed up from the
// probe's failing read.
TEST(Read, OutcomeOfEveryRule) {
  struct {
    std::vector<std::string> before;
    std::string line;
    std::string reply;
    int16_t outcome;
  } cases[] = {
      {{}, "READ 30102", "0", 0},
      {{"WRITE 30102 12.5"}, "READ 30102", "12.5", 0},
      {{"WRITE 30102 12.5", "COP E=1"}, "READ 30102", "REA 30102 12.5", 0},
      {{"WRITE 30102 12.5", "COP E=1"}, "AREAD 30102", "ARE 30102 12.5", 0},
      {{"WRITE 30102 text"}, "READ 30102", "text", 0},
      {{}, "READ", "READ failed", 310},
      {{}, "READ 30105", "READ failed", 310},
      {{}, "AREAD nosuch", "AREAD failed", 311},
      {{}, "READ 30150-30102", "READ failed", 312},
      {{"DEFINE 30102 E=0"}, "READ 30102", "READ failed", 313},
      {{"DEFINE 30100 E=0", "DEFINE 30101 E=0"}, "READ 30100-30101", "READ failed", 313},
      {{}, "READ 30500", "READ failed", 314},
      {{"WRITE 30102 fail"}, "READ 30102", "READ failed", 105},
      {{"WRITE 30102 fail"}, "READ 30100-30104", "0 0 READ failed", 105},
      {{"WRITE 30102 fail", "COP E=1"}, "READ 30100-30104", "REA 30100 0 REA 30101 0 READ failed", 105},
  };
  // Each case runs on a new device, so only its own before lines shape it.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    DeviceRun run;
    for (const std::string &b : c.before)
      run(b);
    // A failing range read keeps the values read before the failure, and with COP E=1 each value
    // carries REA and its channel.
    EXPECT_EQ(run(c.line), c.reply);
    EXPECT_EQ(run.last(), c.outcome);
  }
}

TEST(Read, RangesSkipUnreadableChannelsAndGroupFiveValuesToAnItem) {
  DeviceRun run;
  // Channels 30100 to 30104 hold 1 to 5, and 30200 to 30204 hold 6 to 10.
  for (int c = 0; c < 5; ++c) {
    run("WRITE 3010" + std::to_string(c) + " " + std::to_string(c + 1));
    run("WRITE 3020" + std::to_string(c) + " " + std::to_string(c + 6));
  }
  run("DEFINE 30103 E=0");
  // The disabled 30103 drops out silently, and the nonexistent channels between the two groups add
  // nothing, leaving nine values.
  EXPECT_EQ(run("READ 30100-30299"), "1 2 3 5 6 7 8 9 10");
  // Items show under a changed reply-part separator: five values to an item.
  run("CCONFIG RP=2C");
  // The nine values split into an item of five and one of four, with the comma inside items and
  // the space between them.
  EXPECT_EQ(run("READ 30100-30299"), "1,2,3,5,6 7,8,9,10");
  // A range read passes each channel's position as the read code.
  run.probe.readCodes.clear();
  run("READ 30100-30102");
  // In a range the read code is the channel's position counted from 1; a single read passes 0.
  EXPECT_EQ(run.probe.readCodes, (std::vector<uint16_t>{1, 2, 3}));
  run.probe.readCodes.clear();
  run("READ 30101");
  EXPECT_EQ(run.probe.readCodes, (std::vector<uint16_t>{0}));
}

// Without echo the reply is a blank on success and failure alike. With COP E=1 it echoes WRI, the
// channel and the value, drops extra words, and a missing value fails visibly with 324. A range or
// an unknown name gives 321, 30500 gives 322, a disabled channel 323, and 104 comes from the probe
// rejecting the text.
TEST(Write, OutcomeOfEveryRule) {
  qvl::test::runCases({
      {{}, "WRITE 30102 1.5", " ", 0},
      {{"COP E=1"}, "WRITE 30102 1.5 ignored", "WRI 30102 1.5", 0},
      {{"COP E=1"}, "WRITE 30102", "WRITE failed", 324},
      {{}, "WRITE", " ", 320},
      {{}, "WRITE 30105 1", " ", 320},
      {{}, "WRITE 30101-30102 1", " ", 321},
      {{}, "WRITE nosuch 1", " ", 321},
      {{}, "WRITE 30500 1", " ", 322},
      {{"DEFINE 30102 E=0"}, "WRITE 30102 1", " ", 323},
      {{}, "WRITE 30102 bad", " ", 104},
  });
}

TEST(Write, ADecimalCommaSplitsTheValue) {
  DeviceRun run;
  run("WRITE 30102 12,5");
  // The comma ends the value, so 12,5 reaches the probe as 12, not 12.5.
  EXPECT_EQ(run.probe.written[102], "12");
}

// As the cases show, magnitudes up to 0.01 print with six fixed decimals and tiny ones print as an
// unsigned 0. Above that the shortest form is used, with an exponent for large values.
TEST(Values, FormattingOfNumbers) {
  DeviceRun run;
  struct {
    double value;
    const char *text;
  } cases[] = {
      {0.004, "0.004000"}, {-0.0000001, "0"}, {0.0000004, "0"}, {1234.5, "1234.5"},
      {0.01, "0.010000"},  {0.011, "0.011"},  {-2.5e20, "-2.5e+20"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(qvl::dev::formatNumber(c.value), c.text) << c.value;
}

// readChannel returns the outcome code and fills the number and the text when their pointers are
// given.
TEST(Values, ReadPathCapturesTheNumberBehindTheText) {
  DeviceRun run;
  run("WRITE 30102 0.0000001");
  float number = -1;
  std::string text;
  // The text rounds 1e-7 to 0 through formatting, yet the number pointer receives the unrounded
  // float.
  EXPECT_EQ(qvl::dev::readChannel(run.device.core(), 102, 0, &number, &text), 0);
  EXPECT_EQ(text, "0");
  EXPECT_FLOAT_EQ(number, 1e-7f); // the captured number, not the rounded text
  run("WRITE 30102 words");
  // Text that is no number fails with 9910 when a number is asked for, though READ of such text
  // succeeds in the table above.
  EXPECT_EQ(qvl::dev::readChannel(run.device.core(), 102, 0, &number, nullptr), 9910);
  // The direct read gives the same codes as READ: 310 and 314 here, 313 below.
  EXPECT_EQ(qvl::dev::readChannel(run.device.core(), 105, 0, &number, nullptr), 310);
  EXPECT_EQ(qvl::dev::readChannel(run.device.core(), 500, 0, &number, nullptr), 314);
  run("DEFINE 30102 E=0");
  EXPECT_EQ(qvl::dev::readChannel(run.device.core(), 102, 0, &number, nullptr), 313);
}

// A module type whose read first reads another channel through the read path (as a
// monitor reads its input) and then formats a value of its own, 1e-7, whose text is "0".
int16_t readsAnotherFirst(qvl::dev::ChannelDevice &device, const qvl::dev::ModuleType &, uint16_t,
                          qvl::dev::ChannelRecord &, qvl::dev::ReadValue &value, uint16_t) {
  // The inner read has its own capture; the outer value is set only by setNumber below.
  float inner = 0;
  // The inner outcome is ignored; the test writes 12.5 to 102 first, so this read has a number to
  // capture.
  qvl::dev::readChannel(device, 102, 0, &inner, nullptr);
  // 1e-7 formats as 0, so a captured 1e-7 can only come from the number, not the text.
  value.setNumber(1e-7);
  return 0;
}

// The inner read leaves the outer one alone: the outer read still takes the number
// behind its own text.
TEST(Values, ReadInsideAReadKeepsTheOuterCapture) {
  DeviceRun run;
  // A one-channel type whose create marks its record free and whose read is readsAnotherFirst.
  qvl::dev::ModuleType nested;
  nested.name = "Nested";
  nested.channels = 1;
  nested.code = 0x0199;
  nested.ops.create = [](qvl::dev::ChannelDevice &, const qvl::dev::ModuleType &, uint16_t,
                         qvl::dev::ChannelRecord *r) {
    r->reservation = qvl::dev::kFree;
    return int16_t{0};
  };
  nested.ops.read = readsAnotherFirst;
  run.device.core().channels.types.push_back(nested);
  // The new type's index is the last in the list; placing it in slot 6 gives its channel the
  // number 600.
  run.device.core().channels.slots[6].type = static_cast<uint16_t>(run.device.core().channels.types.size() - 1);
  // createChannels builds slot 6's records through ops.create.
  ASSERT_EQ(qvl::dev::createChannels(run.device.core(), 6), 0);
  run("WRITE 30102 12.5");

  float number = -1;
  std::string text;
  // Text 0 with number 1e-7 shows the inner read of 102, which would capture 12.5, left the outer
  // capture alone.
  EXPECT_EQ(qvl::dev::readChannel(run.device.core(), 600, 0, &number, &text), 0);
  EXPECT_EQ(text, "0");
  EXPECT_FLOAT_EQ(number, 1e-7f) << "the captured number, not the text";
  // Reset so the second read, with no text pointer, must still write the number itself.
  number = -1;
  EXPECT_EQ(qvl::dev::readChannel(run.device.core(), 600, 0, &number, nullptr), 0);
  EXPECT_FLOAT_EQ(number, 1e-7f);
}

} // namespace
