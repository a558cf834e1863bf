// qvldebug check: a table of definition files, good and broken, with the warnings each
// must give and no others; the loader reads the same module with and without its report.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "platform/ini.h"
#include "tests/support/process.h"
#include "tools/qvldebug/definition_check.h"

namespace qvl::tools {
namespace {

// COM5 exists (a link to /dev/null), COM6 is a link to nothing, COM8 a serial gateway,
// COM9 a gateway address that cannot be read.
class PortsDir {
public:
  // Four COM links go in a scratch directory that QVL_PORTS names, overwriting any value set
  // before; the destructor unsets the variable rather than restoring it.
  PortsDir() {
    EXPECT_EQ(symlink("/dev/null", dir.file("COM5").c_str()), 0);
    EXPECT_EQ(symlink((dir.path() + "/nothing").c_str(), dir.file("COM6").c_str()), 0);
    EXPECT_EQ(symlink("tcp:127.0.0.1:4001", dir.file("COM8").c_str()), 0);
    // Port 99999 is beyond the 16 bits of a TCP port, so this address cannot be read.
    EXPECT_EQ(symlink("tcp:127.0.0.1:99999", dir.file("COM9").c_str()), 0);
    setenv("QVL_PORTS", dir.path().c_str(), 1);
  }
  ~PortsDir() { unsetenv("QVL_PORTS"); }
  test::ScratchDir dir;
};

// Port 5, a 500 timeout, Message0 and Message1 (only Message1 has a parse template), and one input
// channel reading through Message1; each case below changes one thing in it.
const std::string kGood = "[COMMUNICATIONS]\nPORT=5\nBAUD=9600\nstopbits=1\n"
                          "[MODULE]\ntimeout=500\n"
                          "[Message0]\nname=start\nprompt=Z\\C(13)\n"
                          "[Message1]\nname=read\nprompt=P\\C(13)\nparse=\\E(0)\"\\C(013)\"\n"
                          "[chan0]\nMessage=1\nmode=1\nname=Weight\n";

// Only the first occurrence is replaced. A pattern that is not found fails the test, but the text
// is returned unchanged so the case still runs.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// loads is whether the definition would be accepted at all; findings is the exact set of warning
// kinds, each counted once however many warnings of that kind appear.
struct Case {
  const char *what;
  std::string text;
  bool loads;
  std::set<Finding> findings;
};

TEST(DefinitionCheck, FindsWhatSilentlyChangesBehaviour) {
  // PortsDir comes first because the cases that change PORT= need the COM5 to COM9 links to exist.
  PortsDir ports;
  // Text appended to kGood lands in its last section, [chan0], so units=g and mode=3 are keys of
  // chan0 and mode=3 repeats mode. A misspelt timeout also leaves the timeout absent, hence
  // ZeroTimeout. Removing name=read leaves Message1 without a name, so the message list ends
  // before it and chan0's Message=1 names nothing.
  const Case cases[] = {
      {"a good file", kGood, true, {}},
      {"a misspelt key (timeout then missing)",
       replaced(kGood, "timeout=500", "timout=500"),
       true,
       {Finding::UnknownKey, Finding::ZeroTimeout}},
      {"keys the configuration tool writes are not mistakes", kGood + "units=g\ninit=1\n", true, {}},
      {"a key given twice", kGood + "mode=3\n", true, {Finding::UnknownKey}},
      {"a misspelt section",
       replaced(kGood, "[Message1]", "[Mesage1]"),
       true,
       {Finding::UnknownSection, Finding::NoSuchMessage}},
      {"a message without name ends the list early",
       replaced(kGood, "name=read\n", "") + "[Message2]\nname=more\nprompt=X\n",
       true,
       {Finding::ListEndsEarly, Finding::NoSuchMessage}},
      {"Message=65535 ends the channels",
       kGood + "[chan1]\nMessage=65535\n[chan2]\nMessage=1\nmode=1\n",
       true,
       {Finding::ListEndsEarly}},
      {"BAUD missing", replaced(kGood, "BAUD=9600\n", ""), true, {Finding::NoBaud}},
      {"BAUD 0", replaced(kGood, "BAUD=9600", "BAUD=0"), true, {Finding::NoBaud}},
      {"a port linked to nothing", replaced(kGood, "PORT=5", "PORT=6"), true, {Finding::PortMissing}},
      {"a serial gateway is no missing port", replaced(kGood, "PORT=5", "PORT=8"), true, {}},
      {"a gateway address that cannot be read", replaced(kGood, "PORT=5", "PORT=9"), true, {Finding::PortMissing}},
      {"a port the device has no entry for", replaced(kGood, "PORT=5", "PORT=30"), true, {Finding::PortOutOfRange}},
      {"no port at all is no problem", replaced(kGood, "PORT=5", "PORT=0"), true, {}},
      {"an input whose message has no parse",
       replaced(kGood, "parse=\\E(0)\"\\C(013)\"\n", ""),
       true,
       {Finding::NoParse}},
      {"an output needs no parse",
       replaced(replaced(kGood, "parse=\\E(0)\"\\C(013)\"\n", ""), "mode=1", "mode=2"),
       true,
       {}},
      {"a template that gives 32001", replaced(kGood, "\\E(0)\"", "\\X(0)\""), true, {Finding::BadTemplate}},
      {"a value step without its channel", replaced(kGood, "\\E(0)\"", "\\E0\""), true, {Finding::BadTemplate}},
      {"a mode outside 0 to 5", replaced(kGood, "mode=1", "mode=7"), true, {Finding::BadMode}},
      {"a name longer than 11", replaced(kGood, "name=Weight", "name=WeightOfTheLoad"), true, {Finding::TextCut}},
      {"a timeout beyond 16 bits", replaced(kGood, "timeout=500", "timeout=70000"), true, {Finding::NumberWrapped}},
      {"background without Message1",
       replaced(replaced(kGood, "timeout=500", "timeout=500\nreadmode=1"), "name=read", ""),
       true,
       {Finding::NothingToPoll, Finding::ListEndsEarly, Finding::NoSuchMessage}},
      {"no PORT", replaced(kGood, "PORT=5\n", ""), false, {Finding::NoPort}},
      {"PORT 65535", replaced(kGood, "PORT=5", "PORT=-1"), false, {Finding::NoPort}},
  };
  // Every case overwrites the same x.qvd; warnings are reduced to their kinds, and describeCheck's
  // full report is printed on a mismatch.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ports.dir.write("x.qvd", c.text);
    DefinitionCheck check = checkDefinition(ports.dir.file("x.qvd"));
    EXPECT_EQ(check.loads, c.loads);
    std::set<Finding> got;
    for (const Warning &w : check.warnings)
      got.insert(w.finding);
    EXPECT_EQ(got, c.findings) << describeCheck(check);
  }
}

TEST(DefinitionCheck, BinaryOrMissingFilesGiveAClearMessage) {
  test::ScratchDir dir;
  // A file whose first byte is not text, followed by a section that looks valid; the explicit
  // length keeps the zero bytes, which would otherwise end the literal.
  dir.write("elf.qvd", std::string("\x7f"
                                   "ELF\x02\x01\x01\0\0\0",
                                   10) +
                           "[COMMUNICATIONS]\nPORT=1\n");
  // A binary file, a missing file and a directory each give exactly one Unreadable warning and no
  // load.
  const struct {
    std::string path;
    const char *says;
  } cases[] = {{dir.file("elf.qvd"), "is not a text file (byte 0x7F at offset 0)"},
               {dir.file("absent.qvd"), "cannot read"},
               {dir.path(), "cannot read"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    DefinitionCheck check = checkDefinition(c.path);
    EXPECT_FALSE(check.loads);
    ASSERT_EQ(check.warnings.size(), 1u);
    EXPECT_EQ(check.warnings[0].finding, Finding::Unreadable);
    EXPECT_NE(check.warnings[0].text.find(c.says), std::string::npos) << check.warnings[0].text;
  }
}

// The report shows each key as the device reads it: value, default, cut, and why each
// list ended.
TEST(DefinitionCheck, ShowsValuesDefaultsCutsAndListEnds) {
  PortsDir ports;
  // A quoted name of 15 characters is kept as 11, and the extra [chan1] with no Message= ends the
  // channel list there.
  ports.dir.write("x.qvd", replaced(kGood, "name=Weight", "name=\"WeightOfTheLoad\"") + "[chan1]\nmode=1\n");
  DefinitionCheck check = checkDefinition(ports.dir.file("x.qvd"));
  std::string text = describeCheck(check);
  for (const char *line :
       {"  BITS        = 8", "(absent: default 8)", "  persistence = 1000", "(absent: default 1000, keeps 18)",
        "  name        = WeightOfThe", "(cut from 15 characters, keeps 11)",
        "messages: 2; the list ends at Message2: there is no [Message2]",
        "channels: 1; the list ends at chan1: [chan1] has no Message=",
        "  chan0 WeightOfThe: analogue in through Message1", "reading: on demand"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  // KeyMissing, because [chan1] exists but has no Message= key.
  EXPECT_EQ(check.report.channelsEnd, serial::ListEnd::KeyMissing);

  // Three ways for the message list to end after Message1: no [Message2] section, a section
  // without name=, and a name= left empty.
  const struct {
    std::string text;
    serial::ListEnd messages;
  } ends[] = {{kGood, serial::ListEnd::NoSection},
              {kGood + "[Message2]\nprompt=X\n", serial::ListEnd::KeyMissing},
              {kGood + "[Message2]\nname=\n", serial::ListEnd::KeyEmpty}};
  for (const auto &e : ends) {
    ports.dir.write("x.qvd", e.text);
    EXPECT_EQ(checkDefinition(ports.dir.file("x.qvd")).report.messagesEnd, e.messages);
  }
  // 101 channel sections with PORT=0, which the table above accepts as no port; only 100 are read,
  // and the list ends with Limit.
  std::string hundred = "[COMMUNICATIONS]\nPORT=0\n";
  for (int c = 0; c < 101; ++c)
    hundred += "[chan" + std::to_string(c) + "]\nMessage=0\n";
  ports.dir.write("x.qvd", hundred);
  DefinitionCheck full = checkDefinition(ports.dir.file("x.qvd"));
  EXPECT_EQ(full.module.channels.size(), 100u);
  EXPECT_EQ(full.report.channelsEnd, serial::ListEnd::Limit);
}

// serqvl loads without a report; the tools load with one: the module must not differ.
TEST(DefinitionCheck, ReportLeavesTheModuleAsLoaded) {
  // Texts with a value too large to hold, a persistence with a unit, a negative timeout,
  // Message=-1, and text with no sections at all.
  const std::string texts[] = {
      kGood, kGood + "[Message2]\nname=w\nprompt=\\M(1)\\Z\n[chan1]\nMessage=2\nmode=2\nmax=99999999999999\n",
      "[COMMUNICATIONS]\nPORT=3\n[MODULE]\nreadmode=1\npersistence= 250ms\ntimeout=-4\n[Message0]\nname=a\n"
      "[Message1]\nname=b\nprompt=x\nparse=\\O(0)\n[chan0]\nMessage=1\nmode=3\n[chan1]\nMessage=-1\n",
      "garbage without sections\nPORT=1\n"};
  for (const std::string &text : texts) {
    SCOPED_TRACE(text);
    IniFile ini = IniFile::parse(text);
    serial::InstrumentModule plain, reported;
    serial::DefinitionReport report;
    // Both reads use the same parsed IniFile, and only the second fills a report; they must agree
    // on whether the file loads, and a file that does not load is not compared further.
    bool a = serial::readDefinition(ini, plain), b = serial::readDefinition(ini, reported, &report);
    ASSERT_EQ(a, b);
    if (!a)
      continue;
    // settings is compared as raw bytes; the other fields are compared member by member, and
    // messages and channels entry by entry.
    EXPECT_EQ(std::memcmp(&plain.settings, &reported.settings, sizeof plain.settings), 0);
    EXPECT_EQ(plain.flags, reported.flags);
    EXPECT_EQ(plain.timeout, reported.timeout);
    EXPECT_EQ(plain.idletime, reported.idletime);
    EXPECT_EQ(plain.persistence, reported.persistence);
    ASSERT_EQ(plain.messages.size(), reported.messages.size());
    for (size_t k = 0; k < plain.messages.size(); ++k) {
      EXPECT_EQ(plain.messages[k].prompt, reported.messages[k].prompt);
      EXPECT_EQ(plain.messages[k].parse, reported.messages[k].parse);
      EXPECT_EQ(plain.messages[k].ack, reported.messages[k].ack);
    }
    ASSERT_EQ(plain.channels.size(), reported.channels.size());
    for (size_t c = 0; c < plain.channels.size(); ++c) {
      EXPECT_EQ(plain.channels[c].mode, reported.channels[c].mode);
      EXPECT_EQ(plain.channels[c].message, reported.channels[c].message);
      EXPECT_EQ(plain.channels[c].name, reported.channels[c].name);
      EXPECT_EQ(plain.channels[c].max, reported.channels[c].max);
    }
  }
}

} // namespace
} // namespace qvl::tools
