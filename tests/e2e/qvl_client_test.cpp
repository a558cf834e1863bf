// The qvl command line as a user runs it.
#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace {

using qvl::test::buildPath;
using qvl::test::RouterFixture;

// Runs the built qvl program with args, feeding input as its standard input; out and err receive
// what it prints, and the result is checked as its exit code.
int qvl(const std::vector<std::string> &args, const std::string &input, std::string &out, std::string &err) {
  std::vector<std::string> argv{buildPath("bin/qvl")};
  argv.insert(argv.end(), args.begin(), args.end());
  return qvl::test::run(argv, input, out, err);
}

TEST(QvlClient, OneCommandFromTheWordsOrOneLineEach) {
  RouterFixture router("[Device3]\n");
  std::string out, err;
  EXPECT_EQ(qvl({"--router", router.socket(), "3", "COPTIONS", "E=1"}, "", out, err), 0);
  EXPECT_EQ(out, "COP E=1\n");
  EXPECT_EQ(qvl({"--router", router.socket(), "3", "COPTIONS", "E=0"}, "", out, err), 0);
  EXPECT_EQ(out, " \n"); // a reply of one blank, printed as it is
  // With no command words, each input line is one command; a \r\n ending is treated like \n, and
  // an unrecognised command still leaves the exit code at 0.
  EXPECT_EQ(qvl({"--router", router.socket(), "3"}, "REPORT\r\nFOO\nREPORT\n", out, err), 0);
  EXPECT_EQ(out, "0\nUnrecognised command FOO\n100\n");
}

TEST(QvlClient, NoReplySendsAndPrintsNothing) {
  RouterFixture router("[Device3]\n");
  std::string out, err;
  // --no-reply prints nothing, yet the command still takes effect, as the DOPTIONS reply A=1 below
  // shows.
  EXPECT_EQ(qvl({"--router", router.socket(), "--no-reply", "3", "COPTIONS", "A=1"}, "", out, err), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(qvl({"--router", router.socket(), "3", "DOPTIONS"}, "", out, err), 0);
  EXPECT_EQ(out, "E=0 A=1 D=0\n");
}

TEST(QvlClient, FailuresAndUsage) {
  qvl::test::ScratchDir dir;
  std::string out, err;
  // No router listens at this path, so the client exits 1.
  EXPECT_EQ(qvl({"--router", dir.file("none.sock"), "3", "DOPTIONS"}, "", out, err), 1);
  EXPECT_NE(err.find("cannot reach the router"), std::string::npos);
  // Each of these argument lists is a usage error: exit code 2 and "usage" on standard error.
  for (const auto &args : std::vector<std::vector<std::string>>{
           {}, {"x"}, {"--bogus", "3"}, {"--timeout", "soon", "3"}, {"-1"}}) {
    EXPECT_EQ(qvl(args, "", out, err), 2);
    EXPECT_NE(err.find("usage"), std::string::npos);
  }
}

TEST(QvlClient, GivesUpOnASlowDeviceAfterItsTimeout) {
  RouterFixture router("[Device5]\nProgram=" + buildPath("bin/test_device") + "\n");
  std::string out, err;
  // The client waits only 100 ms for this command, so it exits 1 and names the device and timeout.
  EXPECT_EQ(qvl({"--router", router.socket(), "--timeout", "100", "5", "SLOW", "3000"}, "", out, err), 1);
  EXPECT_NE(err.find("no reply from device 5 within 100 ms"), std::string::npos);
}

} // namespace
