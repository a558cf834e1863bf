// Definition files and their binding in QVL.INI.
#include <gtest/gtest.h>

#include <functional>

#include "device/serial/qvd_loader.h"
#include "tests/device/serial_definitions.h"
#include "tests/support/process.h"

namespace qvl::test {
namespace {

using dev::serial::InstrumentMessage;
using dev::serial::InstrumentModule;

// Parses the text as INI and checks that readDefinition's success matches loads, printing the text
// on a mismatch. It then runs initialiseMessageFlags so that flags such as kWriteOnly are set
// before any check. The module is returned even when loading failed.
InstrumentModule read(const std::string &text, bool loads = true) {
  InstrumentModule m;
  EXPECT_EQ(dev::serial::readDefinition(IniFile::parse(text), m), loads) << text;
  dev::serial::initialiseMessageFlags(m);
  return m;
}

// Message 0 has a prompt but no parse and is flagged write-only, while message 1, which has a
// parse, is not. The raw string uses the delimiter t because the parse text itself contains )".
TEST(QvdLoader, BalanceFileGivesItsRecords) {
  InstrumentModule m = read(kBalance);
  EXPECT_EQ(m.settings.port, 7);
  EXPECT_EQ(m.settings.baud, 9600);
  EXPECT_EQ(m.settings.bits, 8);
  EXPECT_EQ(m.settings.stopbits, 1);
  EXPECT_EQ(m.timeout, 1000);
  EXPECT_EQ(m.persistence, 2000);
  EXPECT_EQ(m.idletime, 50);
  EXPECT_FALSE(m.background());
  ASSERT_EQ(m.messages.size(), 2u);
  EXPECT_EQ(m.messages[0].prompt, R"(Z\C(13)\C(10))");
  EXPECT_FALSE(m.messages[0].parse);
  EXPECT_EQ(m.messages[1].parse, R"t(\E(0)" "\S"\C(013)\C(010)")t");
  ASSERT_EQ(m.channels.size(), 1u);
  EXPECT_EQ(m.channels[0].name, "Weight");
  EXPECT_EQ(m.channels[0].max, "2000");
  EXPECT_EQ(m.channels[0].mode, dev::serial::Mode::AnalogueIn);
  EXPECT_TRUE(m.messages[0].flags & InstrumentMessage::kWriteOnly);
  EXPECT_FALSE(m.messages[1].flags & InstrumentMessage::kWriteOnly);
}

// Each case gives a definition text, whether readDefinition must succeed, and an optional check on
// the module; cases with a null check only test the success flag.
TEST(QvdLoader, KeysDefaultsAndEnds) {
  struct Case {
    std::string name;
    std::string text;
    bool loads;
    std::function<void(const InstrumentModule &)> check;
  };
  // PORT must be present, and 65535, -1 and 131071 are all refused. 131071 has low 16 bits of
  // 65535, so cutting the value to 16 bits must not let it through.
  const std::vector<Case> cases = {
      {"no PORT", "[MODULE]\nreadmode=1\n", false, nullptr},
      {"PORT 65535", "[COMMUNICATIONS]\nPORT=65535\n", false, nullptr},
      {"PORT -1", "[COMMUNICATIONS]\nPORT=-1\n", false, nullptr},
      {"PORT 131071 (low bits 65535)", "[COMMUNICATIONS]\nPORT=131071\n", false, nullptr},
      {"no MODULE section", "[COMMUNICATIONS]\nPORT=3\n", true,
       [](const InstrumentModule &m) {
         // These are the defaults when the file has only a port.
         EXPECT_EQ(m.timeout, 0);
         EXPECT_EQ(m.idletime, 0);
         EXPECT_EQ(m.persistence, 1000);
         EXPECT_FALSE(m.background());
         EXPECT_EQ(m.settings.bits, 8);
         EXPECT_EQ(m.settings.baud, 0);
         EXPECT_TRUE(m.messages.empty());
         EXPECT_TRUE(m.channels.empty());
       }},
      {"nonsense values", "[COMMUNICATIONS]\nPORT=x\nBAUD=fast\n[MODULE]\ntimeout=-1\npersistence=  -25ms\nidletime=70000\n",
       true,
       [](const InstrumentModule &m) {
         // A port with no digits loads as 0 and is accepted, unlike a missing PORT key.
         EXPECT_EQ(m.settings.port, 0) << "no digits read 0: no port";
         EXPECT_EQ(m.settings.baud, 0);
         // timeout=-1 kept to 16 bits gives 65535, and idletime=70000 gives 70000 - 65536 = 4464.
         // persistence is not cut: "  -25ms" reads -25, skipping leading spaces and ignoring the
         // trailing text. A persistence too big for 32 bits saturates at INT32_MAX.
         EXPECT_EQ(m.timeout, 65535) << "16 bits kept";
         EXPECT_EQ(m.persistence, -25);
         EXPECT_EQ(m.idletime, 70000 - 65536);
       }},
      {"huge persistence", "[COMMUNICATIONS]\nPORT=1\n[MODULE]\npersistence=99999999999999999\n", true,
       [](const InstrumentModule &m) { EXPECT_EQ(m.persistence, INT32_MAX); }},
      {"messages end at the first without name",
       header(1, 0, 0) + message(0, "a") + message(1, "b") + "[Message2]\nprompt=c\n" + message(3, "d"), true,
       [](const InstrumentModule &m) { EXPECT_EQ(m.messages.size(), 2u); }},
      {"channel 4 Message=65535 ends the channels",
       header(1, 0, 0) + chan(0, 0, 1) + chan(1, 0, 1) + chan(2, 0, 1) + chan(3, 0, 1) + chan(4, 65535, 1) +
           chan(5, 0, 1),
       true, [](const InstrumentModule &m) { EXPECT_EQ(m.channels.size(), 4u); }},
      {"texts are cut",
       header(1, 0, 0) + message(0, std::string(3500, 'p')) + chan(0, 0, 1, "ABCDEFGHIJKLMNOP") +
           "max=123456789012345\n",
       true,
       [](const InstrumentModule &m) {
         // Text fields are cut: a 3500-character prompt keeps 2999 characters, and a 16-character
         // name or a 15-digit max keeps 11.
         EXPECT_EQ(m.messages[0].prompt->size(), 2999u);
         EXPECT_EQ(m.channels[0].name, "ABCDEFGHIJK");
         EXPECT_EQ(m.channels[0].max, "12345678901");
       }},
      {"hold mode needs readmode, prompt and parse on message 1",
       header(1, 1, 0) + message(0, "") + message(1, "p", "\\E(0)1"), true,
       [](const InstrumentModule &m) { EXPECT_TRUE(m.hold()); }},
      {"no hold without a parse", header(1, 1, 0) + message(0, "") + message(1, "p"), true,
       [](const InstrumentModule &m) {
         // Readmode alone makes the module background, but hold also needs a parse on message 1.
         EXPECT_TRUE(m.background());
         EXPECT_FALSE(m.hold());
       }},
      {"no hold on demand", header(1, 0, 0) + message(0, "") + message(1, "p", "\\E(0)1"), true,
       [](const InstrumentModule &m) { EXPECT_FALSE(m.hold()); }},
      {"write-only messages",
       header(1, 0, 0) + message(0, "") + message(1, "a") + message(2, "b") + chan(0, 1, 2) + chan(1, 1, 4) +
           chan(2, 2, 2) + chan(3, 2, 3) + chan(4, 7, 1),
       true,
       [](const InstrumentModule &m) {
         // A message counts as read only if some channel naming it is an input. Message 0 has no
         // channel. Message 1 has only the outputs of modes 2 and 4. Message 2 has a mode 3 input
         // beside an output. Channel 4 names message 7, which does not exist.
         EXPECT_TRUE(m.messages[0].flags & InstrumentMessage::kWriteOnly) << "no channel at all";
         EXPECT_TRUE(m.messages[1].flags & InstrumentMessage::kWriteOnly) << "outputs only";
         EXPECT_FALSE(m.messages[2].flags & InstrumentMessage::kWriteOnly) << "one digital input";
       }},
  };
  // Each case builds a fresh module, and its name is traced so that a failing expectation inside a
  // check names the case.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    InstrumentModule m = read(c.text, c.loads);
    if (c.check)
      c.check(m);
  }
}

// 101 message and channel sections are written but only 100 of each are kept, so index 100 is
// never read.
TEST(QvdLoader, HundredSectionsGiveHundredChannelsAndMessages) {
  std::string text = header(1, 0, 0);
  for (int i = 0; i < 101; ++i)
    text += message(i, "x") + chan(i, 0, 1);
  InstrumentModule m = read(text);
  EXPECT_EQ(m.messages.size(), 100u);
  EXPECT_EQ(m.channels.size(), 100u);
}

// Writes QVL.INI into the scratch directory and loads the modules listed for device 3. Every
// message the loader shows is collected as one "title: text" line.
class ModuleList : public ::testing::Test {
protected:
  std::vector<dev::serial::InstrumentModule> load(const std::string &ini) {
    dir.write("QVL.INI", ini);
    return dev::serial::loadModules(dir.file("QVL.INI"), 3, [this](std::string_view title, std::string_view text) {
      messages.push_back(std::string(title) + ": " + std::string(text));
    });
  }
  ScratchDir dir;
  std::vector<std::string> messages;
};

// Module0, Module1 and Module3 are listed, and the list stops at the missing Module2, so Gamma is
// never loaded. Section and key names match regardless of case. A relative QVDFile is found in the
// directory of QVL.INI, and an absolute one is used as given.
TEST_F(ModuleList, ModulesLoadUpToTheFirstGap) {
  dir.write("a.qvd", header(1, 0, 0));
  dir.write("b.qvd", header(2, 0, 0));
  auto modules = load("[Device3]\nModule0=Alpha\nModule1=Beta\nModule3=Gamma\n"
                      "[SERQVL.Alpha]\nQVDFile=a.qvd\n[serqvl.beta]\nqvdfile=" + dir.file("b.qvd") +
                      "\n[SERQVL.Gamma]\nQVDFile=a.qvd\n");
  ASSERT_EQ(modules.size(), 2u);
  EXPECT_EQ(modules[0].name, "Alpha");
  EXPECT_EQ(modules[1].settings.port, 2);
  EXPECT_TRUE(messages.empty());
}

// A file that cannot be loaded ends the list with one message naming its full path. The later
// Module2=Alpha is not loaded even though its file is good.
TEST_F(ModuleList, FileWithoutPortEndsTheListWithAMessage) {
  dir.write("a.qvd", header(1, 0, 0));
  auto modules = load("[Device3]\nModule0=Alpha\nModule1=Missing\nModule2=Alpha\n"
                      "[SERQVL.Alpha]\nQVDFile=a.qvd\n[SERQVL.Missing]\nQVDFile=nowhere.qvd\n");
  EXPECT_EQ(modules.size(), 1u);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "SerQVL Load Error: Cannot load " + dir.file("nowhere.qvd"));
}

// No Module0, a Module0 without a section, and an empty QVDFile each end with no module and
// exactly one message.
TEST_F(ModuleList, NoModuleGivesTheNoFilesMessage) {
  for (const std::string ini : {"[Device3]\n", "[Device3]\nModule0=Alpha\n", "[Device3]\nModule0=Alpha\n[SERQVL.Alpha]\nQVDFile=\n"}) {
    SCOPED_TRACE(ini);
    messages.clear();
    EXPECT_TRUE(load(ini).empty());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "SerQVL Load Error: Cannot find any valid QVD files. /r/r Use Qvldebug to Edit the "
                           "Quorlan Device.");
  }
}

// The section is looked up under the full fifteen-character name, but the stored name keeps only
// its first 12 characters.
TEST_F(ModuleList, LongNameIsLookedUpInFullAndKeepsTwelveCharacters) {
  dir.write("a.qvd", header(1, 0, 0));
  auto modules = load("[Device3]\nModule0=FifteenCharName\n[SERQVL.FifteenCharName]\nQVDFile=a.qvd\n");
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_EQ(modules[0].name, "FifteenCharN");
}

} // namespace
} // namespace qvl::test
