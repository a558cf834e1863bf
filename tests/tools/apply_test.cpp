// Making configuration changes live from the command line: qvl --restart and
// qvlconf set/unset with and without --apply, against a real router and serqvl.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace qvl::test {
namespace {

struct Ran {
  int code;
  std::string out, err;
};

// Runs bin/TOOL from the build tree with empty standard input, capturing its exit code, output and
// error; env holds extra NAME=VALUE entries.
Ran runTool(const std::string &tool, std::vector<std::string> args, const std::vector<std::string> &env = {}) {
  Ran r;
  args.insert(args.begin(), buildPath("bin/" + tool));
  r.code = run(args, "", r.out, r.err, env);
  return r;
}

// Checks every 20 ms, up to 3000 times (about a minute), then once more, so a condition that turns
// true at the very end still counts.
bool eventually(const std::function<bool()> &condition) {
  for (int i = 0; i < 3000; ++i) {
    if (condition())
      return true;
    ::poll(nullptr, 0, 20);
  }
  return condition();
}

// Two serqvl devices: 3 with the given modules and 4 with a Monitor, so that a restart of 3 can be
// shown to leave 4 alone.
std::string lab(const std::string &modules3) {
  return "[Device3]\nProgram=" + buildPath("bin/serqvl") + "\n" + modules3 + "\n[Device4]\nProgram=" +
         buildPath("bin/serqvl") + "\nModule0=Monitor\n";
}

TEST(QvlRestart, GivesTheDeviceANewProgramOrSaysWhyNot) {
  RouterFixture router(lab("Module0=Monitor"));
  // A reply that does not start with "<code " means the device answered, so both devices are
  // running before their pids are taken.
  ASSERT_NE(ask(router.socket(), 3, "DHW").substr(0, 6), "<code ");
  ASSERT_NE(ask(router.socket(), 4, "DHW").substr(0, 6), "<code ");
  std::vector<pid_t> before = router.devices();
  ASSERT_EQ(before.size(), 2u);

  Ran r = runTool("qvl", {"--router", router.socket(), "--restart", "3"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(eventually([&] { return processEnded(before[0]); }));
  std::vector<pid_t> now = router.devices();
  EXPECT_NE(std::find(now.begin(), now.end(), before[1]), now.end()); // device 4 untouched
  // The new process is the one pid in the list that is neither of the two taken before the
  // restart.
  pid_t fresh = 0;
  for (pid_t p : now)
    if (p != before[0] && p != before[1])
      fresh = p;
  ASSERT_NE(fresh, 0);
  // The tool's message must name that same new pid.
  EXPECT_EQ(r.out, "device 3 restarted, pid " + std::to_string(fresh) + "\n");
  EXPECT_NE(ask(router.socket(), 3, "DHW").substr(0, 6), "<code ");

  // Exit 1 is for a well-formed command that fails and 2 for bad usage; in every case the reason
  // goes to standard error and nothing to standard output.
  const struct {
    const char *name;
    std::vector<std::string> args;
    int code;
    const char *err;
  } refusals[] = {
      {"not in QVL.INI", {"--router", router.socket(), "--restart", "9"}, 1, "qvl: device 9 is not in "},
      {"no router", {"--router", router.dir().file("none.sock"), "--restart", "3"}, 1, "qvl: cannot reach the router"},
      {"not a number", {"--restart", "three"}, 2, "usage: qvl"},
      {"no number", {"--restart"}, 2, "usage: qvl"},
  };
  for (const auto &c : refusals) {
    SCOPED_TRACE(c.name);
    Ran bad = runTool("qvl", c.args);
    EXPECT_EQ(bad.code, c.code);
    EXPECT_NE(bad.err.find(c.err), std::string::npos) << bad.err;
    EXPECT_EQ(bad.out, "");
  }
  Ran help = runTool("qvl", {"--help"});
  EXPECT_NE(help.out.find("--restart"), std::string::npos);
}

TEST(QvlconfApply, PrintsHowToApplyAndAppliesThroughTheRouter) {
  RouterFixture router(lab("Module0=Monitor"));
  std::string ini = router.dir().file("QVL.INI");
  std::string before = ask(router.socket(), 3, "DHW");
  ASSERT_NE(before.substr(0, 6), "<code ");
  pid_t old = router.firstDevice();

  // Without --apply: the hint, and the running device untouched.
  Ran hint = runTool("qvlconf", {"--ini", ini, "set", "3", "1", "Monitor"});
  EXPECT_EQ(hint.code, 0) << hint.err;
  EXPECT_EQ(hint.out, "to apply: qvl --restart 3\n");
  // Without --apply, the running device still answers DHW exactly as before the edit.
  EXPECT_EQ(ask(router.socket(), 3, "DHW"), before);
  // The unset puts the file back, so the --apply step below starts from the original
  // configuration.
  Ran undo = runTool("qvlconf", {"--ini", ini, "unset", "3", "1"});
  EXPECT_EQ(undo.out, "to apply: qvl --restart 3\n");

  // With --apply: the device runs the new configuration at once.
  Ran applied = runTool("qvlconf", {"--ini", ini, "set", "3", "1", "Monitor", "--apply"});
  EXPECT_EQ(applied.code, 0) << applied.err;
  EXPECT_EQ(applied.out.rfind("applied: device 3 restarted, pid ", 0), 0u) << applied.out;
  std::string after = ask(router.socket(), 3, "DHW");
  // The DHW reply changes, and slot 01 now shows a Monitor.
  EXPECT_NE(after, before);
  EXPECT_NE(after.find("01 Monitor"), std::string::npos) << after;
  // The old serqvl process must end once the restart has replaced it.
  EXPECT_TRUE(eventually([&] { return processEnded(old); }));

  // --apply where it cannot: the edit stays written, exit 1 and why.
  ScratchDir other;
  // A second copy of the lab that no router reads, for the case where --apply is given for a file
  // other than the router's.
  other.write("QVL.INI", lab("Module0=Monitor"));
  // The first case points QVL_ROUTER at a socket nothing listens on; in both cases the edit is
  // written before the apply fails, as the file checks below show.
  const struct {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char *err;
  } cannot[] = {
      {"no router", {"--ini", ini, "unset", "3", "1", "--apply"}, {"QVL_ROUTER=" + other.file("none.sock")},
       "the change is written, but no router answers at"},
      {"the router reads another file", {"--ini", other.file("QVL.INI"), "set", "3", "2", "Monitor", "--apply"}, {},
       "nothing applied"},
  };
  for (const auto &c : cannot) {
    SCOPED_TRACE(c.name);
    Ran r = runTool("qvlconf", c.args, c.env);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_EQ(ini.empty(), false);
  // The unset of slot 1 in the router's file stayed written although nothing was applied, and the
  // other file kept its new Module2.
  EXPECT_EQ(router.dir().read("QVL.INI").find("Module1=Monitor"), std::string::npos);
  EXPECT_NE(other.read("QVL.INI").find("Module2=Monitor"), std::string::npos);
}

} // namespace
} // namespace qvl::test
