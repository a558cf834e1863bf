// qvlconf: edits that keep every other byte of QVL.INI (set then unset gives the file
// back), what the devices then read, and the problems of broken files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "platform/ini.h"
#include "tests/support/process.h"
#include "tools/qvlconf/atomic_write.h"
#include "tools/qvlconf/ini_document.h"
#include "tools/qvlconf/lab_check.h"
#include "tools/qvlconf/lab_edit.h"

namespace qvl::tools {
namespace {

// Fixture lab text: a leading comment line, a device section whose slot 5 carries its own comment,
// one blank line before the serial binding of Balance, and exactly one final newline (cases append
// "\n" to get a trailing blank line).
const std::string kLab = "; The lab.\n[Device3]\nModule0=Balance\n; slot 5: alarms\nModule5=Monitor\n\n"
                         "[SERQVL.Balance]\nQVDFile=balance.qvd\n";

// Each case sets a slot, checks what a device would read, then unsets it and requires the original
// bytes, so every line setSlot adds (slot key, new section, blank separator, binding) must be one
// that unsetSlot recognises and removes again.
TEST(IniEdits, SetThenUnsetGivesTheFileBack) {
  const struct {
    const char *what;
    std::string text;
    // Device number, slot number, module type, and an optional definition file; nullopt means no
    // SERQVL binding is written for the type.
    SlotEdit edit;
  } cases[] = {
      {"a new slot in an existing device", kLab, {3, 1, "Monitor", std::nullopt}},
      {"a new serial module with its file", kLab, {3, 1, "Thermo", "thermo.qvd"}},
      {"a new device", kLab, {4, 0, "Scale", "/lab/scale.qvd"}},
      {"a new device in a file that ends with a blank line", kLab + "\n", {4, 0, "Scale", "scale.qvd"}},
      {"line ends of the other kind",
       "[Device3]\r\nModule0=Balance\r\n\r\n[SERQVL.Balance]\r\nQVDFile=b.qvd\r\n",
       {3, 1, "Oven", "oven.qvd"}},
      {"an empty file", "", {1, 0, "Monitor", std::nullopt}},
      {"a type other devices share", kLab + "\n[Device4]\nModule0=Balance\n", {5, 0, "Balance", std::nullopt}},
      {"sections after the device",
       "[Device3]\nModule0=Monitor\n\n[Recorder]\nDatabase=x\n",
       {3, 2, "Monitor", std::nullopt}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // setSlot returns the edited text rather than changing its argument; the result is parsed with
    // the platform reader, so for the new device case key Module0 of section Device4 must read
    // Scale.
    std::string set = setSlot(c.text, c.edit);
    IniFile ini = IniFile::parse(set);
    EXPECT_EQ(ini.value("Device" + std::to_string(c.edit.device), "Module" + std::to_string(c.edit.slot)), c.edit.type);
    if (c.edit.qvdFile) {
      EXPECT_EQ(ini.value("SERQVL." + c.edit.type, "QVDFile"), *c.edit.qvdFile);
    }
    // Guards against a setSlot that does nothing, which would otherwise pass the round trip
    // trivially.
    EXPECT_NE(set, c.text);
    std::string back = set;
    // unsetSlot edits its argument in place and returns the type it removed; in the shared-type
    // case the Balance binding must survive because Device3 still uses it.
    EXPECT_EQ(unsetSlot(back, c.edit.device, c.edit.slot), c.edit.type);
    EXPECT_EQ(back, c.text);
  }
}

TEST(IniEdits, KeepCommentsOrderAndTheKeysSpelling) {
  // A value changed in place: comments, order and the spelling of the key stay.
  std::string text = setSlot(kLab, {3, 0, "Scale", "scale.qvd"});
  // Module0 is rewritten on its own line; the new binding goes after a blank line at the end, and
  // the Balance binding stays even though no slot names Balance any more.
  EXPECT_EQ(text, "; The lab.\n[Device3]\nModule0=Scale\n; slot 5: alarms\nModule5=Monitor\n\n"
                  "[SERQVL.Balance]\nQVDFile=balance.qvd\n\n[SERQVL.Scale]\nQVDFile=scale.qvd\n");
  // Sections and keys are found without regard to case, the first of a name wins, as
  // the devices read them.
  std::string mixed = "[device3]\nMODULE1=Old\n[Device3]\nModule1=Ignored\n";
  // Only the first matching section and key are changed, keeping their upper and lower case as
  // written; the later Device3 section, which readers ignore, is left untouched.
  EXPECT_EQ(setSlot(mixed, {3, 1, "New", std::nullopt}), "[device3]\nMODULE1=New\n[Device3]\nModule1=Ignored\n");
  // Removing a slot others still use keeps the type's file binding, and sections with
  // more than the binding stay.
  std::string shared = kLab + "\n[Device4]\nModule0=Balance\n";
  std::string after = shared;
  // Device4 loses its only slot, so its section and the blank line before it go, giving back kLab
  // exactly; Balance stays bound because Device3 still uses it.
  ASSERT_TRUE(unsetSlot(after, 4, 0));
  EXPECT_EQ(after, kLab);
  after = kLab;
  // With its last user gone, the SERQVL.Balance section holds nothing but the binding and is
  // removed along with its blank line; Device3 keeps its comment and slot 5.
  ASSERT_TRUE(unsetSlot(after, 3, 0));
  EXPECT_EQ(after, "; The lab.\n[Device3]\n; slot 5: alarms\nModule5=Monitor\n");
  std::string commented = "[Device3]\nModule0=B\n\n[SERQVL.B]\n; calibrated 2024\nQVDFile=b.qvd\n";
  after = commented;
  // Here the device section empties and is removed, but the binding section also holds a comment,
  // so it counts as more than the binding and is kept.
  ASSERT_TRUE(unsetSlot(after, 3, 0));
  EXPECT_EQ(after, "[SERQVL.B]\n; calibrated 2024\nQVDFile=b.qvd\n");
  // An emptied section stays when a later one of its name would come to light.
  after = "[Device3]\nModule1=X\n[Device3]\nModule1=Hidden\n";
  // Dropping the emptied header would make the second Device3 the first of its name, and
  // Module1=Hidden would become the value devices read; the check below confirms nothing is read.
  ASSERT_TRUE(unsetSlot(after, 3, 1));
  EXPECT_EQ(after, "[Device3]\n[Device3]\nModule1=Hidden\n");
  EXPECT_FALSE(IniFile::parse(after).value("Device3", "Module1"));
  // A slot that is not set leaves the text alone.
  after = kLab;
  // Slot 7 is not set, so the call returns a false value and leaves the text as it was.
  EXPECT_FALSE(unsetSlot(after, 3, 7));
  EXPECT_EQ(after, kLab);
  // Every byte survives a parse.
  for (const std::string &t : {kLab, std::string("x=1\n[a\n=\n\r\n;\n[b]]\nk = \"v\" \nno end")})
    EXPECT_EQ(IniDocument::parse(t).text(), t);
}

// badValues gives an empty message for an acceptable edit. Slot 29 passes and 30 fails; a negative
// device, an empty or twelve-character type, and types or files with a bracket, newline, leading
// space or quotes all fail.
TEST(IniEdits, RefusesValuesThatWouldChangeTheFilesShape) {
  const struct {
    SlotEdit edit;
    bool ok;
  } cases[] = {
      {{3, 0, "Balance", "b.qvd"}, true},
      {{3, 29, "Monitor", std::nullopt}, true},
      {{3, 30, "Monitor", std::nullopt}, false},
      {{-1, 0, "Monitor", std::nullopt}, false},
      {{3, 0, "", std::nullopt}, false},
      {{3, 0, "TwelveChars1", std::nullopt}, false},
      {{3, 0, "Bal]ance", std::nullopt}, false},
      {{3, 0, "Bal\nance", std::nullopt}, false},
      {{3, 0, "Balance", "b.qvd\n[Device9]"}, false},
      {{3, 0, "Balance", " b.qvd"}, false},
      {{3, 0, "Balance", "\"b.qvd\""}, false},
  };
  for (const auto &c : cases) {
    // value_or keeps the trace printable when an edit has no file.
    SCOPED_TRACE(c.edit.type + " " + c.edit.qvdFile.value_or(""));
    EXPECT_EQ(badValues(c.edit).empty(), c.ok) << badValues(c.edit);
  }
}

// replaceFile returns an empty string on success: writing through link.ini must update QVL.INI,
// leave the link a link and keep mode 0640. The listing uses ls -A so that a leftover hidden
// temporary file would also show up.
TEST(AtomicReplace, KeepsTheModeFollowsLinksAndLeavesNoTemporaryFile) {
  test::ScratchDir dir;
  dir.write("QVL.INI", "old\n");
  ASSERT_EQ(chmod(dir.file("QVL.INI").c_str(), 0640), 0);
  ASSERT_EQ(symlink("QVL.INI", dir.file("link.ini").c_str()), 0);
  EXPECT_EQ(replaceFile(dir.file("link.ini"), "new\n"), "");
  EXPECT_EQ(dir.read("QVL.INI"), "new\n");
  struct stat st {};
  ASSERT_EQ(lstat(dir.file("link.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(dir.file("QVL.INI").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  std::string out, err;
  test::run({"/bin/ls", "-A", dir.path()}, "", out, err);
  EXPECT_EQ(out, "QVL.INI\nlink.ini\n");
  // A path in a directory that does not exist gives a non-empty message.
  EXPECT_NE(replaceFile(dir.file("no/such/dir/QVL.INI"), "x"), "");
}

// A lab whose ports all exist (links to /dev/null) and whose files load.
class Lab {
public:
  // COM2 and COM3 point at /dev/null, COM4 at a missing file in the ports directory, COM5 at a
  // serial gateway address and COM6 at a tcp address with port 0.
  Lab() {
    ports.write("keep", "");
    for (int n : {2, 3})
      EXPECT_EQ(symlink("/dev/null", ports.file("COM" + std::to_string(n)).c_str()), 0);
    EXPECT_EQ(symlink((ports.path() + "/gone").c_str(), ports.file("COM4").c_str()), 0);
    EXPECT_EQ(symlink("rfc2217:gateway.lab:2217", ports.file("COM5").c_str()), 0);
    EXPECT_EQ(symlink("tcp:gateway.lab:0", ports.file("COM6").c_str()), 0);
    // checkLab looks up COM links under QVL_PORTS; the variable is process-wide, so the destructor
    // removes it to keep it from leaking into other tests.
    setenv("QVL_PORTS", ports.path().c_str(), 1);
    // Each comN.qvd declares PORT=n and one message and channel; noport.qvd lacks PORT and
    // binary.qvd holds raw bytes, which the cases use to trigger load failures.
    for (int n : {2, 3, 4, 5, 6, 23})
      dir.write("com" + std::to_string(n) + ".qvd", "[COMMUNICATIONS]\nPORT=" + std::to_string(n) +
                                                        "\nBAUD=9600\n[Message0]\nname=x\n[chan0]\nMessage=0\n");
    dir.write("noport.qvd", "[COMMUNICATIONS]\nBAUD=9600\n");
    dir.write("binary.qvd", std::string("\0\1\2\3", 4));
  }
  ~Lab() { unsetenv("QVL_PORTS"); }
  // The INI is written next to the definition files, so relative QVDFile names such as com2.qvd
  // resolve into dir, as the listing test shows with its full path.
  LabCheck check(const std::string &ini) {
    dir.write("QVL.INI", ini);
    return checkLab(dir.file("QVL.INI"));
  }
  test::ScratchDir dir, ports;
};

std::string serial(const std::string &name, const std::string &file) {
  return "[SERQVL." + name + "]\nQVDFile=" + file + "\n";
}

// A shared port is accepted within one device but reported across two. A definition that is
// missing or cannot be loaded also makes its module unknown, and a device with a Program key has
// slots that belong to it alone and are not checked.
TEST(LabCheck, NamesEachProblem) {
  Lab lab;
  const std::string good =
      "[Device3]\nModule0=A\nModule1=B\nModule5=Monitor\n" + serial("A", "com2.qvd") + serial("B", "com3.qvd");
  const struct {
    const char *what;
    std::string ini;
    std::set<LabProblem> problems;
  } cases[] = {
      {"a good lab", good, {}},
      {"two instruments of one device share a line",
       "[Device3]\nModule0=A\nModule1=A2\n" + serial("A", "com2.qvd") + serial("A2", "com2.qvd"),
       {}},
      {"an unknown module",
       "[Device3]\nModule0=A\nModule4=Mystery\n" + serial("A", "com2.qvd"),
       {LabProblem::UnknownModule}},
      {"a type name longer than the device keeps", "[Device3]\nModule4=MonitorOfTheLab\n", {LabProblem::UnknownModule}},
      {"a serial module after a gap",
       "[Device3]\nModule0=A\nModule2=B\n" + serial("A", "com2.qvd") + serial("B", "com3.qvd"),
       {LabProblem::SerialAfterGap}},
      {"a missing definition file",
       "[Device3]\nModule0=A\n" + serial("A", "absent.qvd"),
       {LabProblem::MissingDefinition, LabProblem::UnknownModule}},
      {"a definition file without PORT",
       "[Device3]\nModule0=A\n" + serial("A", "noport.qvd"),
       {LabProblem::UnloadableDefinition, LabProblem::UnknownModule}},
      {"a binary definition file",
       "[Device3]\nModule0=A\n" + serial("A", "binary.qvd"),
       {LabProblem::UnloadableDefinition, LabProblem::UnknownModule}},
      {"a dangling COM link", "[Device3]\nModule0=A\n" + serial("A", "com4.qvd"), {LabProblem::PortLinkDangling}},
      {"one port in two devices",
       "[Device3]\nModule0=A\n[Device4]\nModule0=A2\n" + serial("A", "com2.qvd") + serial("A2", "com2.qvd"),
       {LabProblem::PortShared}},
      {"a serial gateway", "[Device3]\nModule0=A\n" + serial("A", "com5.qvd"), {}},
      {"a gateway address that cannot be read", "[Device3]\nModule0=A\n" + serial("A", "com6.qvd"),
       {LabProblem::PortLinkDangling}},
      {"one gateway in two devices",
       "[Device3]\nModule0=A\n[Device4]\nModule0=A2\n" + serial("A", "com5.qvd") + serial("A2", "com5.qvd"),
       {LabProblem::PortShared}},
      {"another device program's slots are its own", "[Device7]\nProgram=/opt/gpibqvl\nModule0=Dmm\n", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    LabCheck check = lab.check(c.ini);
    std::set<LabProblem> got;
    // The problem kinds are collected into a set, so order and repeats do not matter; the full
    // description is printed when the set does not match.
    for (const auto &p : check.problems)
      got.insert(p.kind);
    EXPECT_EQ(got, c.problems) << describeLab(check);
  }
  // COM23 without a link is /dev/ttyS22; where the machine has none, it is missing.
  struct stat st {};
  // COM23 has no link in the ports directory, so it falls back to /dev/ttyS22; the check only runs
  // where that device node is absent.
  if (stat("/dev/ttyS22", &st) != 0) {
    EXPECT_TRUE(lab.check("[Device3]\nModule0=A\n" + serial("A", "com23.qvd")).has(LabProblem::PortLinkMissing));
  }
}

TEST(LabCheck, ListsSlotsAndRefusesABinaryFile) {
  Lab lab;
  LabCheck check = lab.check("[Device3]\nModule0=A\nModule5=Monitor\n" + serial("A", "com2.qvd"));
  std::string text = describeLab(check);
  // The type column is padded to 14 characters: A plus 13 spaces, Monitor plus 7.
  for (const std::string &part : {std::string("Device3\n"),
                                  "  slot 0  A" + std::string(13, ' ') + "serial  " + lab.dir.file("com2.qvd") +
                                      "  COM2 " + lab.ports.file("COM2"),
                                  std::string("  slot 5  Monitor       built-in"), std::string("no problems")})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  // The length of 20 keeps the control bytes: "[Device3]\nModule0=" is 18 characters, so the first
  // one sits at offset 18, and this is the only problem reported.
  LabCheck binary = lab.check(std::string("[Device3]\nModule0=\x01\x02", 20));
  ASSERT_EQ(binary.problems.size(), 1u);
  EXPECT_EQ(binary.problems[0].kind, LabProblem::Unreadable);
  EXPECT_NE(binary.problems[0].text.find("is not a text file (byte 0x01 at offset 18)"), std::string::npos);
}

} // namespace
} // namespace qvl::tools
