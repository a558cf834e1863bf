// qvldebug and qvlconf as users run them: answers to --help, --version and bad usage;
// try against qvlsim's instruments and against a port a running device holds; edits of
// QVL.INI through the program; and the tutorial's three instruments, end to end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/instruments.h"
#include "tests/support/process.h"

namespace qvl::test {
namespace {

// Unlike sourcePath in web_lab, this ignores QVL_SOURCE_DIR and uses only the tree compiled in.
std::string source(const std::string &relative) { return std::string(QVL_SOURCE_TREE) + "/" + relative; }

// Reads the whole file as bytes; a file that cannot be opened gives "".
std::string fileText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Ran {
  int code;
  std::string out, err;
};

// Runs bin/TOOL from the build tree with no standard input and extra NAME=VALUE entries from env,
// returning code, output and error.
Ran runTool(const std::string &tool, std::vector<std::string> args, const std::vector<std::string> &env = {}) {
  Ran r;
  args.insert(args.begin(), buildPath("bin/" + tool));
  r.code = run(args, "", r.out, r.err, env);
  return r;
}

TEST(Programs, AnswerHelpVersionAndBadUsage) {
  // Help and version exit 0 with their text on standard output, and bad usage exits 2 with its
  // message on standard error. An empty expected text matches anything, since find("") returns 0.
  const struct {
    const char *tool;
    std::vector<std::string> args;
    int code;
    const char *out, *err;
  } cases[] = {
      {"qvldebug", {"--help"}, 0, "usage: qvldebug check FILE.qvd", ""},
      {"qvldebug", {"--version"}, 0, "qvldebug (QVL for Linux) ", ""},
      {"qvldebug", {}, 2, "", "qvldebug: a command and a definition file are needed"},
      {"qvldebug", {"frobnicate", "x.qvd"}, 2, "", "unknown command frobnicate"},
      {"qvldebug", {"parse", "x.qvd", "1"}, 2, "", "parse needs one of --reply TEXT and --hex BYTES"},
      {"qvldebug", {"parse", "x.qvd", "1", "--hex", "0"}, 2, "", "not pairs of hex digits"},
      {"qvldebug", {"try", "x.qvd", "--repeat", "0"}, 2, "", "--repeat takes a count"},
      {"qvlconf", {"--help"}, 0, "usage: qvlconf [--ini QVL.INI] list", ""},
      {"qvlconf", {"--version"}, 0, "qvlconf (QVL for Linux) ", ""},
      {"qvlconf", {}, 2, "", "qvlconf: a command is needed"},
      {"qvlconf", {"set", "3", "0"}, 2, "", "set takes DEVICE SLOT TYPE"},
      {"qvlconf", {"set", "3", "40", "Monitor"}, 2, "", "a slot is 0 to 29"},
      {"qvlconf", {"unset", "three", "0"}, 2, "", "DEVICE and SLOT are numbers"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + (c.args.empty() ? "" : c.args[0]));
    Ran r = runTool(c.tool, c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Bad usage must leave standard output empty.
    if (c.code == 2) {
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST(Qvldebug, ExitCodesOfCheckSendAndParse) {
  ScratchDir dir;
  // An 8-byte binary file (the explicit length keeps the zero byte), and a file with BAUD but no
  // PORT=, which check reports as not loading.
  dir.write("binary.qvd", std::string("\x7f"
                                      "ELF\x02\x01\x01\0",
                                      8));
  dir.write("noport.qvd", "[COMMUNICATIONS]\nBAUD=9600\n");
  const std::string unit = source("examples/lab/modbus_unit.qvd");
  // check exits 0 when the file loads and 1 when it does not. send prints the bytes of the message
  // named by name or number, with channel values given as NAME=VALUE. parse matches a reply given
  // in hex or as escaped text against the message's template, exiting 1 where matching stops.
  const struct {
    std::vector<std::string> args;
    int code;
    const char *says;
  } cases[] = {
      {{"check", source("examples/instruments/oven.qvd")}, 0, "loads; "},
      {{"check", dir.file("binary.qvd")}, 1, "is not a text file (byte 0x7F at offset 0)"},
      {{"check", dir.file("noport.qvd")}, 1, "has no PORT=: serqvl does not load this file"},
      {{"send", dir.file("binary.qvd"), "1"}, 1, "is not a text file"},
      {{"send", unit, "registers"}, 0, "hex:  01 03 00 00 00 02 [CRC C4 0B]"},
      {{"send", unit, "7"}, 1, "7 names no message"},
      {{"send", source("examples/instruments/oven.qvd"), "setpoint", "SetPoint=250"}, 0, "00 FA [CRC 58 49]"},
      {{"send", source("examples/instruments/oven.qvd"), "setpoint", "Nope=1"}, 1, "Nope names no channel"},
      {{"parse", unit, "1", "--hex", "01 03 04 04 D2 03 2C 00"}, 0, "-> chan1 = \"812\" (Level)"},
      {{"parse", unit, "1", "--hex", "01 03 04 04"}, 1, "stops matching at template character 4"},
      {{"parse", source("examples/lab/balance.qvd"), "weight", "--reply", "+0012.5 g\\r\\n"},
       0,
       "-> chan0 = \"+0012.5\" (Weight)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Ran r = runTool("qvldebug", c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    // The expected text may appear on either stream.
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
  }
}

TEST(Qvldebug, TriesAnInstrumentAndRefusesAPortADeviceHolds) {
  // qvlsim runs the meter's script so that try has an instrument to talk to.
  Instruments lab(ScriptFiles{{source("examples/instruments/meter.sim")}});
  ASSERT_TRUE(lab.ready()) << lab.log();
  Ran r = runTool("qvldebug", {"try", source("examples/instruments/meter.qvd"), "--repeat", "2"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // try prints each exchange sent (>>) and received (<<) with its length, bytes and text. The two
  // repeats read ...51 and then ...52; the device below then reads ...53, so each read takes the
  // meter's next value.
  for (const char *part :
       {">>  14  2A 43 4C 53 0A 53 59 53 54 3A 52 45 4D 0A  \"*CLS\\nSYST:REM\\n\"",
        ">>  14  4D 45 41 53 3A 56 4F 4C 54 3A 44 43 3F 0A  \"MEAS:VOLT:DC?\\n\"",
        "<<  13  2B 31 2E 32 33 34 35 31 45 2B 30 30 0A  \"+1.23451E+00\\n\"", "chan0 Volts = \"+1.23451E+00\"",
        "chan0 Volts = \"+1.23452E+00\"", "finished: the template is done"})
    EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;

  // A running device holds the port: try says who, and sends nothing.
  lab.dir.write("meter.qvd", fileText(source("examples/instruments/meter.qvd")));
  // The router runs serqvl as device 3 with the meter as module Meter, using the copy of meter.qvd
  // in the instruments' directory.
  RouterFixture router("[Device3]\nProgram=" + buildPath("bin/serqvl") +
                       "\nModule0=Meter\n[SERQVL.Meter]\nQVDFile=" + lab.dir.file("meter.qvd") + "\n");
  // The device must take the port and read a value before try is run on the same definition.
  ASSERT_EQ(ask(router.socket(), 3, "COPTIONS A=1"), " ");
  EXPECT_EQ(ask(router.socket(), 3, "READ Volts"), "+1.23453E+00");
  // try on a port held by the device exits 1, names serqvl and its pid, and sends nothing, so no
  // ">>" line appears.
  r = runTool("qvldebug", {"try", lab.dir.file("meter.qvd")});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("is held by serqvl (pid "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(", a running QVL device; stop it"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(">>"), std::string::npos) << r.out;
  // The device still has its instrument.
  EXPECT_TRUE(std::regex_match(ask(router.socket(), 3, "READ Volts"), std::regex("\\+1\\.2345[3-9]E\\+00")));
}

TEST(Qvlconf, ChecksTheLabsAndEditsInPlace) {
  ScratchDir dir;
  // The lab is copied to a scratch directory so that edits never touch the source tree; mode 0600
  // is set so the test can check that rewrites keep it.
  for (const char *f : {"QVL.INI", "balance.qvd", "thermo.qvd", "valve.qvd", "modbus_unit.qvd"})
    dir.write(f, fileText(source(std::string("examples/lab/") + f)));
  const std::string original = dir.read("QVL.INI");
  ASSERT_EQ(chmod(dir.file("QVL.INI").c_str(), 0600), 0);
  {
    // The demo lab and the tutorial's instruments pass the check while their
    // instruments are linked.
    Instruments sims(ScriptFiles{{source("examples/lab/lab.sim"), source("examples/instruments/meter.sim"),
                                  source("examples/instruments/oven.sim"),
                                  source("examples/instruments/balance.sim")}});
    ASSERT_TRUE(sims.ready()) << sims.log();
    // Both the copied lab and the tutorial's QVL.INI must check clean while sims is alive; the
    // instruments go away when sims is destroyed at the end of this block.
    for (const std::string &ini : {dir.file("QVL.INI"), source("examples/instruments/QVL.INI")}) {
      Ran r = runTool("qvlconf", {"--ini", ini, "check"});
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      EXPECT_NE(r.out.find("no problems"), std::string::npos) << r.out;
    }
    Ran ports = runTool("qvlconf", {"ports"});
    EXPECT_EQ(ports.code, 0);
    // The running instruments provide a COM7 link to a /dev/pts pseudo-terminal, and ports lists
    // it.
    EXPECT_NE(ports.out.find("  COM7 -> /dev/pts/"), std::string::npos) << ports.out;
    // The environment's QVL_INI is the default, as for the router.
    Ran env = runTool("qvlconf", {"list"}, {"QVL_INI=" + dir.file("QVL.INI")});
    // With no --ini, list reads the file that QVL_INI names.
    EXPECT_NE(env.out.find("slot 3  Unit"), std::string::npos) << env.out;
  }
  // A slot set and unset again: the file as it was.
  Ran r = runTool("qvlconf", {"--ini", dir.file("QVL.INI"), "set", "3", "7", "Monitor"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Slot 7 goes right after Module5 in [Device3]; the unset removes it, and the file is byte for
  // byte the original.
  EXPECT_NE(dir.read("QVL.INI").find("Module5=Monitor\nModule7=Monitor\n"), std::string::npos) << dir.read("QVL.INI");
  r = runTool("qvlconf", {"--ini", dir.file("QVL.INI"), "unset", "3", "7"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(dir.read("QVL.INI"), original);

  // A broken file names its problems and fails the check.
  std::string broken = original;
  // 15 is the length of "Module5=Monitor", so the replacement drops one letter of the type name.
  broken.replace(broken.find("Module5=Monitor"), 15, "Module5=Monitr");
  dir.write("broken.ini", broken);
  r = runTool("qvlconf", {"--ini", dir.file("broken.ini"), "check"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("problem [unknown-module]: [Device3] Module5=Monitr is not a module type the device knows (no "
                       "[SERQVL.Monitr] QVDFile, and not Monitor)"),
            std::string::npos)
      << r.out;

  // A round trip with a new serial module and its file: byte for byte the same file,
  // its mode kept.
  r = runTool("qvlconf", {"--ini", dir.file("QVL.INI"), "set", "4", "0", "Scale", "--qvd", "balance.qvd"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The set adds a [Device4] and a [SERQVL.Scale] section with its QVDFile; the unset of that only
  // module removes both, as the comparison with original shows.
  EXPECT_NE(dir.read("QVL.INI").find("[Device4]\nModule0=Scale\n\n[SERQVL.Scale]\nQVDFile=balance.qvd\n"),
            std::string::npos);
  r = runTool("qvlconf", {"--ini", dir.file("QVL.INI"), "unset", "4", "0"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(dir.read("QVL.INI"), original);
  struct stat st {};
  ASSERT_EQ(stat(dir.file("QVL.INI").c_str(), &st), 0);
  // The rewrites kept the 0600 mode set at the start.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Refusals change nothing.
  dir.write("noport.qvd", "[COMMUNICATIONS]\nBAUD=1\n");
  // Each refusal exits 1 with its reason on standard error and leaves QVL.INI as it was, including
  // the checks of --qvd files and of slot ranges.
  const struct {
    std::vector<std::string> args;
    const char *says;
  } refused[] = {
      {{"set", "3", "6", "Scale", "--qvd", "noport.qvd"}, "would not load"},
      {{"set", "3", "6", "Scale", "--qvd", "absent.qvd"}, "cannot read"},
      {{"set", "3", "6", "Mystery"}, "is not Monitor and has no [SERQVL.Mystery] QVDFile"},
      {{"set", "3", "12", "Scale", "--qvd", "balance.qvd"}, "serial modules take slots 0 to 9"},
      {{"unset", "3", "9"}, "[Device3] has no Module9"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    std::vector<std::string> args = {"--ini", dir.file("QVL.INI")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = runTool("qvlconf", args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(dir.read("QVL.INI"), original);
  }

  // Binary data as QVL.INI: a clear message, nothing written.
  const std::string garbage("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // Binary data replaces QVL.INI: every command names the first byte it rejects, list still exits
  // 0 while the others exit 1, and the file is not rewritten.
  dir.write("QVL.INI", garbage);
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"check"}, {"list"}, {"set", "3", "5", "Monitor"}, {"unset", "3", "0"}}) {
    std::vector<std::string> full = {"--ini", dir.file("QVL.INI")};
    full.insert(full.end(), args.begin(), args.end());
    r = runTool("qvlconf", full);
    EXPECT_EQ(r.code, args[0] == "list" ? 0 : 1) << args[0];
    EXPECT_NE((r.out + r.err).find("is not a text file (byte 0x1A at offset 6)"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(dir.read("QVL.INI"), garbage);
  }
}

// True once process pid waits for an flock on the file with that inode (a "->" line
// of /proc/locks).
bool waitsForLock(pid_t pid, ino_t inode) {
  // Each /proc/locks line is split into number, arrow, kind, mode, access, pid and a device:inode
  // field; on lines of held locks the second field is already the kind, so the test for "->" picks
  // out waiting requests only. Only the part after the last colon is compared with the inode.
  std::istringstream locks(fileText("/proc/locks"));
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string number, arrow, kind, mode, access, id, where;
    in >> number >> arrow >> kind >> mode >> access >> id >> where;
    if (arrow == "->" && kind == "FLOCK" && id == std::to_string(pid) &&
        where.substr(where.rfind(':') + 1) == std::to_string(inode))
      return true;
  }
  return false;
}

// Other editors hold QVL.INI and replace it, one after the other: the waiting edit
// starts from the last one's result, and no change is lost.
TEST(Qvlconf, AnEditWaitsForOthersAndKeepsTheirChanges) {
  ScratchDir dir;
  // A file of another editor, locked (not by the edit: the descriptor closes on exec).
  auto lockedFile = [&](const std::string &name, const std::string &text, ino_t &inode) {
    dir.write(name, text);
    int fd = open(dir.file(name).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(flock(fd, LOCK_EX), 0);
    struct stat st{};
    fstat(fd, &st);
    inode = st.st_ino;
    return fd;
  };
  // Checks every millisecond for up to 20 seconds and stops early if the edit has exited; the
  // result is a final check.
  auto waitFor = [&](Process &p, ino_t inode) {
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!waitsForLock(p.pid(), inode) && p.running() && std::chrono::steady_clock::now() < giveUp)
      usleep(1000);
    return waitsForLock(p.pid(), inode);
  };
  ino_t first, second, third;
  int held = lockedFile("QVL.INI", "[Device3]\nModule5=Monitor\n", first);
  // The edit starts while the first file is locked and must block on that file's inode.
  Process edit({buildPath("bin/qvlconf"), "--ini", dir.file("QVL.INI"), "set", "3", "7", "Monitor"},
               dir.file("edit.out"), dir.file("edit.err"));
  ASSERT_TRUE(waitFor(edit, first)) << dir.read("edit.err");
  // A second editor's file takes the name while it is locked; the first lets go: the
  // edit finds a new file under the name and waits for that one.
  int next = lockedFile("second.ini", "[Device3]\nModule5=Monitor\nModule6=Monitor\n", second);
  // The rename puts the second file under the name while the edit is blocked on the first; closing
  // held wakes it, and it must then wait on the second inode instead of editing the replaced file.
  ASSERT_EQ(rename(dir.file("second.ini").c_str(), dir.file("QVL.INI").c_str()), 0);
  close(held);
  ASSERT_TRUE(waitFor(edit, second)) << dir.read("edit.err");
  // A third editor's result replaces it before the second lets go.
  int last = lockedFile("third.ini", "[Device3]\nModule5=Monitor\nModule6=Monitor\nModule8=Monitor\n", third);
  ASSERT_EQ(rename(dir.file("third.ini").c_str(), dir.file("QVL.INI").c_str()), 0);
  close(next);
  ASSERT_TRUE(waitFor(edit, third)) << dir.read("edit.err");
  close(last);
  int status = edit.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << dir.read("edit.err");
  // Module7 lands at the end of [Device3], after the third editor's Module8, which shows the edit
  // started from the last file and lost neither Module6 nor Module8.
  EXPECT_EQ(dir.read("QVL.INI"), "[Device3]\nModule5=Monitor\nModule6=Monitor\nModule8=Monitor\nModule7=Monitor\n");
}

// Asks until the reply is no longer "not now" (a polled value arriving).
std::string askServed(const RouterFixture &router, const std::string &line) {
  // Retries "ERROR 114" and "ERROR 104" for up to 20 seconds; any other reply, or the deadline,
  // ends the loop.
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string reply;
  do
    reply = ask(router.socket(), 3, line);
  while ((reply == "ERROR 114" || reply == "ERROR 104") && std::chrono::steady_clock::now() < giveUp);
  return reply;
}

// The tutorial's instruments as docs/instruments.md uses them.
TEST(Tutorial, ThreeInstrumentsEndToEnd) {
  Instruments sims(ScriptFiles{{source("examples/instruments/meter.sim"), source("examples/instruments/oven.sim"),
                                source("examples/instruments/balance.sim")}});
  ASSERT_TRUE(sims.ready()) << sims.log();
  // Each of the tutorial's definitions must check with no warnings at all.
  for (const char *qvd : {"meter.qvd", "oven.qvd", "balance.qvd"}) {
    Ran r = runTool("qvldebug", {"check", source(std::string("examples/instruments/") + qvd)});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("loads; no warnings"), std::string::npos) << r.out;
  }
  Ran oven = runTool("qvldebug", {"try", source("examples/instruments/oven.qvd")});
  EXPECT_EQ(oven.code, 0) << oven.out;
  EXPECT_NE(oven.out.find("chan0 OvenTemp = \"215\""), std::string::npos) << oven.out;
  Ran scale = runTool("qvldebug", {"try", source("examples/instruments/balance.qvd"), "--repeat", "2"});
  EXPECT_EQ(scale.code, 0) << scale.out;
  // The balance's readings vary, so only the range 12.30 to 12.59 is checked.
  EXPECT_TRUE(std::regex_search(scale.out, std::regex("chan0 Weight = \"12\\.[3-5][0-9]\""))) << scale.out;

  // The same QVL.INI, its files named from where the router's copy lives.
  std::string ini = fileText(source("examples/instruments/QVL.INI"));
  // Only the first mention of each file name gets its full source path. Device 3 then gets serqvl
  // as its program right after its header; 10 is the length of "[Device3]\n".
  for (const char *qvd : {"meter.qvd", "oven.qvd", "balance.qvd"})
    ini.replace(ini.find(qvd), std::string(qvd).size(), source(std::string("examples/instruments/") + qvd));
  ini.replace(ini.find("[Device3]\n"), 10, "[Device3]\nProgram=" + buildPath("bin/serqvl") + "\n");
  RouterFixture router(ini);

  ASSERT_EQ(ask(router.socket(), 3, "COPTIONS A=1"), " ");
  EXPECT_TRUE(std::regex_match(ask(router.socket(), 3, "READ Volts"), std::regex("\\+1\\.2345[0-9]E\\+00")));
  EXPECT_EQ(ask(router.socket(), 3, "READ OvenTemp"), "215");
  // The same raw reading, 215, is read as 21.5 after DEFINE with S=0.1, so the value is scaled by
  // S.
  EXPECT_EQ(ask(router.socket(), 3, "DEFINE OvenTemp S=0.1 U=degC"), " ");
  EXPECT_EQ(ask(router.socket(), 3, "READ OvenTemp"), "21.5");
  // The set point written as SetPoint is read back through OvenSP.
  EXPECT_EQ(ask(router.socket(), 3, "WRITE SetPoint 250"), " ");
  EXPECT_EQ(ask(router.socket(), 3, "READ OvenSP"), "250");
  // Weight is polled in the background, so its first reads may be "not now"; askServed retries
  // them.
  std::string weight = askServed(router, "READ Weight");
  EXPECT_TRUE(std::regex_match(weight, std::regex("12\\.[3-5][0-9]"))) << weight;
}

// Words of a command line as a shell splits them, with '...' quoting.
std::vector<std::string> words(const std::string &line) {
  // A quote toggles quoting and is dropped, and any marks a word as started, so '' gives an empty
  // word. Spaces split words only outside quotes, and runs of spaces give no empty words: "parse
  // x.qvd 1 --reply 'a b'" gives parse, x.qvd, 1, --reply and "a b".
  std::vector<std::string> out;
  std::string word;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '\'') {
      quoted = !quoted, any = true;
    } else if (c == ' ' && !quoted) {
      if (any)
        out.push_back(word);
      word.clear(), any = false;
    } else {
      word += c, any = true;
    }
  }
  if (any)
    out.push_back(word);
  return out;
}

// Every complete `qvldebug send` and `qvldebug parse` session shown in the tutorial
// prints what the page says it prints.
TEST(Tutorial, SessionsOnThePageAreWhatTheProgramPrints) {
  std::istringstream page(fileText(source("docs/instruments.md")));
  std::string line;
  bool inBlock = false;
  std::vector<std::string> command;
  std::string expected;
  bool elided = false;
  int compared = 0;
  // A session that was not elided is run with "qvldebug" dropped and its third word made a file in
  // examples/instruments; standard output must equal the lines that followed the command exactly.
  // The trace uses words 1 to 3, which exist because only commands of four or more words are kept.
  auto finish = [&] {
    if (!command.empty() && !elided) {
      SCOPED_TRACE(command[1] + " " + command[2] + " " + command[3]);
      command[2] = source("examples/instruments/" + command[2]);
      Ran r = runTool("qvldebug", std::vector<std::string>(command.begin() + 1, command.end()));
      EXPECT_EQ(r.out, expected);
      ++compared;
    }
    command.clear(), expected.clear(), elided = false;
  };
  while (std::getline(page, line)) {
    // A fence line ends any open session and toggles whether the following lines are inside a code
    // block.
    if (line.rfind("```", 0) == 0) {
      finish();
      inBlock = !inBlock;
      continue;
    }
    if (!inBlock)
      continue;
    // A "$ " line starts a new session. Only qvldebug send or parse with at least four words is
    // kept; any other command leaves command empty, so its output lines are collected but never
    // compared.
    if (line.rfind("$ ", 0) == 0) {
      finish();
      std::vector<std::string> w = words(line.substr(2));
      if (w.size() >= 4 && w[0] == "qvldebug" && (w[1] == "send" || w[1] == "parse"))
        command = w;
      continue;
    }
    if (line.empty()) // sessions on the page are set apart by a blank line
      continue;
    // A session showing "..." is cut short on the page, so its output cannot be compared.
    if (line == "..." || line.find(" ...") != std::string::npos)
      elided = true;
    expected += line + "\n";
  }
  // At least six sessions must be compared, so a page that stops matching this parsing fails
  // instead of comparing nothing.
  EXPECT_GE(compared, 6);
}

} // namespace
} // namespace qvl::test
