// The setup file's reader and writer.
#include <gtest/gtest.h>

#include "setup/setup_file.h"

namespace {

using namespace qvl::setup;

// Each line must end in a CR, so the unterminated "A 30101" text is dropped, and with no CR at all
// nothing is returned.
TEST(SetupFile, LinesEndAtCarriageReturnsAndTheLastOneNeedsIt) {
  EXPECT_EQ(splitLines("F 01 QVSLIB 6.00\r\nD lab\r\nA 30101 N= E=1 U="),
            (std::vector<std::string>{"F 01 QVSLIB 6.00", "D lab"}));
  // Tracing "a\rb\r\n": the first CR ends "a" and swallows 'b', then the second CR ends an empty
  // line and swallows the LF.
  EXPECT_EQ(splitLines("a\rb\r\n"), (std::vector<std::string>{"a", ""})); // the byte after CR is skipped
  EXPECT_TRUE(splitLines("no carriage return at all").empty());
}

// The expected values pin the rules: an empty name becomes the reference, names are cut to 12
// characters, "xxxx" monitor references give channel -1, and N, E and U fields are all required.
TEST(SetupFile, ChannelLines) {
  struct {
    const char *line;
    bool parses;
    int device, channel;
    const char *name, *units;
    int enabled;
  } cases[] = {
      {"A 30101 N=Flow E=1 M=A U=l/min", true, 3, 101, "Flow", "l/min", 1},
      {"B 120105 N= E=0 U=", true, 12, 105, "120105", "", 0},         // empty name: the reference
      {"T 30101 N=ABCDEFGHIJKLMNO E=1 U=", true, 3, 101, "ABCDEFGHIJKL", "", 1}, // cut to 12
      {"N 3xxxx N=Alarm1 E=1 M=Z T=H U=degC", true, 3, -1, "Alarm1", "degC", 1},
      {"N 12xxxx N=Alarm2 E=1 U=", true, 12, -1, "Alarm2", "", 1},
      {"N 32xxxx N=Alarm2 E=1 U=", false, 0, 0, "", "", 0},  // monitor channels: devices 0 to 31
      {"A 30101 E=1 U=", false, 0, 0, "", "", 0},             // " N=" missing
      {"A 30101 N=x U=", false, 0, 0, "", "", 0},             // " E=" missing
      {"A 30101 N=x E=1", false, 0, 0, "", "", 0},            // " U=" missing
      {"A30101 N=x E=1 U=", false, 0, 0, "", "", 0},
      {"U 30103 N= E=0 U=", true, 3, 103, "30103", "", 0},
      {"Q 30101 N=x E=1 U=", false, 0, 0, "", "", 0},
      {"A xyz", false, 0, 0, "", "", 0},
      {"A 3010", false, 0, 0, "", "", 0},
      {"A", false, 0, 0, "", "", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<SetupChannel> e = parseChannelLine(c.line);
    // ASSERT ends this case on a mismatch, so e is dereferenced below only when it holds a value.
    ASSERT_EQ(e.has_value(), c.parses);
    if (!c.parses)
      continue;
    EXPECT_EQ(e->device, c.device);
    EXPECT_EQ(e->channel, c.channel);
    EXPECT_STREQ(e->name, c.name);
    EXPECT_STREQ(e->units, c.units);
    EXPECT_EQ(e->enabled, c.enabled);
    // The kind is the line's first letter, whichever of A, B, T, N or U it is.
    EXPECT_EQ(e->kind, c.line[0]);
  }
}

TEST(SetupFile, OverlongLinesAreRefused) {
  std::string line = "A 30101 N=x E=1 U=";
  // The line is 18 bytes, plus 4 for " M=A" and then padding, so it is exactly kChannelLineMax
  // bytes long; one more byte is refused.
  line += " M=A" + std::string(kChannelLineMax - line.size() - 4, 'x');
  EXPECT_TRUE(parseChannelLine(line).has_value());
  EXPECT_FALSE(parseChannelLine(line + "y").has_value());
}

TEST(SetupFile, NamesReferencesAndFixedLines) {
  // The directory and last extension are removed, and the result is cut to 12 characters.
  EXPECT_EQ(setupName("/lab/setups/Oven.QVS"), "Oven");
  EXPECT_EQ(setupName("a.b.c"), "a.b");
  EXPECT_EQ(setupName("/x/averyverylongsetupname.qvs"), "averyverylon");
  EXPECT_EQ(reference(3, 101), "30101");
  // The channel is padded to four digits after the device, so 12 and 5 give "120005".
  EXPECT_EQ(reference(12, 5), "120005");
  EXPECT_EQ(headerLine(), "F 01 QVSLIB 6.00");
  SetupChannel e{};
  e.device = 3;
  e.channel = 103;
  // A placeholder has an empty name, is disabled, and is named by its reference.
  EXPECT_EQ(placeholderLine(e), "U 30103 N= E=0 U=");
}

} // namespace
