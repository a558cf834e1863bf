// DEFINE, SHOW, DESCRIBE and CLEAR on the test suite's module types.
#include <gtest/gtest.h>

#include "tests/device/device_fixture.h"

namespace {

using qvl::test::DeviceRun;
using qvl::test::runCases;

// Full SHOW reply of a fresh Probe channel 102 on device 3. The full number 30102 is the device
// prefix 3 followed by the three-digit channel, and the fields always come in SHOW's fixed order,
// whatever order the request uses.
constexpr const char *kDefaults = "30102 N= E=1 M=A T=H C=N D=0 F=0 I=0 O=0 R=01 S=1 U=V W=0";

// Each case runs on a fresh device, and the outcome names the rule that refused the line. Without
// echo, success and failure alike reply a single space; with echo, a failure replies "DEFINE
// failed". F=9.99e12 passes while 1e13 fails, so the limit lies between the two. W=65537 is kept
// as 1, that is 65537 − 65536.
TEST(Define, OutcomeOfEveryRule) {
  runCases({
      {{}, "DEFINE", " ", 203},
      {{}, "DEFINE 30102", " ", 203},
      {{"COP E=1"}, "DEFINE 30102", "DEFINE failed", 203},
      {{}, "DEFINE 30105 E=1", " ", 200},
      {{}, "DEFINE 30102-30104 E=1", " ", 201},
      {{}, "DEFINE nosuch E=1", " ", 201},
      {{}, "DEFINE 30102 Z=1", " ", 204},
      {{}, "DEFINE 30500 D=1", " ", 205},  // Silent channels have none of these
      {{}, "DEFINE 30500 F=1", " ", 208},
      {{}, "DEFINE 30500 I=1", " ", 210},
      {{}, "DEFINE 30500 O=1", " ", 216},
      {{}, "DEFINE 30500 R=1", " ", 218},
      {{}, "DEFINE 30500 S=1", " ", 220},
      {{}, "DEFINE 30500 T=H", " ", 222},
      {{}, "DEFINE 30500 W=1", " ", 225},
      {{}, "DEFINE 30500 C=30101", " ", 227},
      {{}, "DEFINE 30102 F=1e13", " ", 209},
      {{}, "DEFINE 30102 F=abc", " ", 209},
      {{}, "DEFINE 30102 F=inf", " ", 209},
      {{}, "DEFINE 30102 O=-9.991e12", " ", 217},
      {{}, "DEFINE 30102 S=nan", " ", 221},
      {{}, "DEFINE 30102 C=40101", " ", 229},
      {{}, "DEFINE 30102 C=3x", " ", 228},
      {{}, "DEFINE 30102 W=x", " ", 226},
      {{}, "DEFINE 30102 D=7", " ", 206},   // the module type refuses the value
      {{}, "DEFINE 30102 R=20", " ", 219},
      {{}, "DEFINE 30102 M=Q", " ", 212},
      {{}, "DEFINE 30102 T=Q", " ", 223},
      {{"DEFINE 30101 N=Flow"}, "DEFINE 30102 N=flow", " ", 213},
      {{}, "DEFINE 30102 N=a-b", " ", 214},
      {{}, "DEFINE 30102 N=3abc", " ", 215},
      {{}, "DEFINE 30102 F=9.99e12 U=abc", " ", 0},
      {{"COP E=1"}, "define 30102 f=2.5 r5 n=Flow u", "DEF 30102 N=Flow F=2.5 R=05 U=V", 0},
      {{"COP E=1"}, "DEFINE 30102 W=65537", "DEF 30102 W=1", 0},
      {{}, "DEFINE 30102 R=A", " ", 219}, // 'A' is 65
      {{"COP E=1"}, "DEFINE 30102 C=30104", "DEF 30102 C=30104", 0},
      {{"COP E=1"}, "DEFINE 30102 C=n", "DEF 30102 C=N", 0},
  });
}

// Setting M or T resets the fields that depend on it to the module's defaults at that point in the
// line, so words after it survive. In "M=B U=abc" U stays abc, while in "U=abc M=B" it falls back
// to mV. A word with no value, such as F or M, restores that field's default.
TEST(Define, ModeAndTypeResetDefaultsInWordOrder) {
  runCases({
      {{"DEFINE 30102 M=B U=abc"}, "SHOW 30102 U M T", "30102 M=B T=L U=abc", 0},
      {{"DEFINE 30102 U=abc M=B"}, "SHOW 30102 U M T", "30102 M=B T=L U=mV", 0},
      {{"DEFINE 30102 O=5 S=2 R=7 T=L"}, "SHOW 30102 O S R T U", "30102 T=L O=0 R=07 S=1 U=V", 0},
      {{"DEFINE 30102 R=7 M"}, "SHOW 30102 R M", "30102 M=A R=01", 0},
      {{"DEFINE 30102 F=3 E=0", "DEFINE 30102 F E"}, "SHOW 30102 F E", "30102 E=1 F=0", 0},
  });
}

TEST(Define, AFailedDefineChangesNothing) {
  DeviceRun run;
  ASSERT_EQ(run("DEFINE 30102 N=Old F=1.5 U=kg"), " ");
  // Valid words before and after the failing name: none of them may stick.
  run("DEFINE 30101 N=Taken");
  // F=7 comes before the refused name and U=lb after it, so a partial change would show if words
  // were applied one by one.
  run("DEFINE 30102 F=7 N=Taken U=lb");
  EXPECT_EQ(run.last(), 213);
  EXPECT_EQ(run("SHOW 30102 N F U"), "30102 N=Old F=1.5 U=kg");
  // Cleared so that the later comparison proves the module type was handed a record during this
  // failed DEFINE.
  run.probe.checked = nullptr;
  run("DEFINE 30102 F=8 R=99");
  EXPECT_EQ(run.last(), 219);
  // Last, the module type saw the unchanged record, to restore its own links from it.
  EXPECT_EQ(run.probe.checked, run.device.core().channels.record(102));
  EXPECT_EQ(run("SHOW 30102 F R"), "30102 F=1.5 R=01");
}

// Names match without regard to case, so "flow" finds Flow and SHOW answers with the channel's
// number.
TEST(Define, NameWithoutValueRemovesIt) {
  runCases({
      {{"DEFINE 30102 N=Flow", "DEFINE 30102 N="}, "SHOW 30102 N", "30102 N=", 0},
      {{"DEFINE 30102 N=Flow", "DEFINE 30102 N=Flow2"}, "REPORT 1", "0 1 0 0", 0},
      {{"DEFINE 30102 N=Flow"}, "SHOW flow E", "30102 E=1", 0},
  });
}

TEST(Define, ChannelReferencesUseTheDeviceNumber) {
  // The second argument makes the device number 12, so the full number and the C reference both
  // carry the prefix 12.
  runCases({{{"COP E=1"}, "DEFINE 120102 C=120104", "DEF 120102 C=120104", 0}}, 12);
}

// SHOW refuses a missing or absent channel with 300, a range or an unknown name with 301, and an
// unknown field with 303. Fields the module does not permit are left out rather than refused.
TEST(Show, OutcomeOfEveryRule) {
  runCases({
      {{}, "SHOW 30102", kDefaults, 0},
      {{"COP E=1"}, "SHOW 30102", std::string("SHO ") + kDefaults, 0},
      {{}, "SHOW 30102 ZZ", "SHOW failed", 303},
      {{}, "SHOW", "SHOW failed", 300},
      {{}, "SHOW 30199", "SHOW failed", 300},
      {{}, "SHOW 30101-30103", "SHOW failed", 301},
      {{}, "SHOW nosuch", "SHOW failed", 301},
      {{}, "SHOW 30500 T D E", "30500 E=1", 0}, // T and D not permitted: left out
      {{}, "SHOW 30102 w c", "30102 C=N W=0", 0},
  });
}

TEST(Show, ReservedChannelsAreRefused) {
  DeviceRun run;
  // The reservation is set directly on the record, without any command. SHOW then refuses with
  // 302, DEFINE with 202 and a single-channel CLEAR with 333.
  run.device.core().channels.record(102)->reservation = 7;
  EXPECT_EQ(run("SHOW 30102"), "SHOW failed");
  EXPECT_EQ(run.last(), 302);
  run("DEFINE 30102 E=0");
  EXPECT_EQ(run.last(), 202);
  run("CLEAR 30102");
  EXPECT_EQ(run.last(), 333);
  run("CLEAR 30100-30104"); // reserved channels are skipped in a range
  EXPECT_EQ(run.last(), 0);
}

// DESCRIBE replies the module type's text after the full number. It refuses a channel the slot
// lacks with 305, and a range or an unknown name with 306.
TEST(Describe, ModuleTextBehindTheChannelNumber) {
  runCases({
      {{}, "DESCRIBE 30500", "30500 X E01 MS N U", 0},
      {{"COP E=1"}, "DESCRIBE 30102", "DES 30102 XRW C D01 E01 F I MAB N O R00-19 S THL U W", 0},
      {{}, "DESCRIBE 30105", "DESCRIBE failed", 305},
      {{}, "DESCRIBE 30100-30102", "DESCRIBE failed", 306},
      {{}, "DESCRIBE nosuch", "DESCRIBE failed", 306},
  });
}

// A CLEAR range may cross slots, from 30104 in slot 1 to 30200 in slot 2, and it resets both names
// and F. A range whose start exceeds its end is refused with 332.
TEST(Clear, DefaultsAndNamesGoOverOneChannelOrARange) {
  runCases({
      {{"DEFINE 30102 N=Flow F=3"}, "CLEAR flow", " ", 0},
      {{"COP E=1"}, "CLEAR 30104-30201", "CLE 30104-30201", 0},
      {{"DEFINE 30102 N=Flow F=3", "CLEAR 30102"}, "SHOW 30102 N F", "30102 N= F=0", 0},
      {{"DEFINE 30104 F=3", "DEFINE 30200 N=X F=2", "CLEAR 30103-30200"}, "SHOW 30200 N F", "30200 N= F=0", 0},
      {{"DEFINE 30104 F=3", "CLEAR 30103-30200"}, "SHOW 30104 F", "30104 F=0", 0},
      {{}, "CLEAR", " ", 330},
      {{"COP E=1"}, "CLEAR nosuch", "CLEAR failed", 331},
      {{}, "CLEAR 30150-30102", " ", 332},
  });
}

} // namespace
