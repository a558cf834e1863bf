// The router started by a service manager on a socket it was handed (socket
// activation), here through systemd-socket-activate, the manager's own test tool.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/e2e/router_peers.h"
#include "tests/support/process.h"

namespace {

using namespace qvl::test;

const char *kActivate = "/usr/bin/systemd-socket-activate";

TEST(RouterActivation, ServesOnTheSocketItIsHanded) {
  if (::access(kActivate, X_OK) != 0)
    GTEST_SKIP() << kActivate << " is not installed";
  ScratchDir dir;
  dir.write("QVL.INI", "[Device3]\n");
  std::string socket = dir.file("handed.sock");
  // --socket names another path: the handed socket wins and nothing is made there.
  Process router({kActivate, "-l", socket, buildPath("bin/qvlroute"), "--config", dir.file("QVL.INI"), "--socket",
                  dir.file("own.sock")},
                 "", dir.file("router.log"));
  ASSERT_TRUE(waitForSocket(socket)); // this first connection starts the router
  // Device programs learn the handed socket's path: serqvl registers through it.
  EXPECT_EQ(ask(socket, 3, "COPTIONS E=1"), "COP E=1");
  Client c(socket);
  ASSERT_EQ(c.rc, 0);
  c.send(3, "BOGUS");
  EXPECT_EQ(c.nextWithOutcome(), "Unrecognised command BOGUS|100");
  struct stat st {};
  EXPECT_NE(::lstat(dir.file("own.sock").c_str(), &st), 0);
  int status = router.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << dir.read("router.log");
  // The socket belongs to the manager: the router leaves it in place.
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST(RouterActivation, RefusesMoreThanOneHandedSocket) {
  if (::access(kActivate, X_OK) != 0)
    GTEST_SKIP() << kActivate << " is not installed";
  ScratchDir dir;
  dir.write("QVL.INI", "[Device3]\n");
  Process router({kActivate, "-l", dir.file("a.sock"), "-l", dir.file("b.sock"), buildPath("bin/qvlroute"),
                  "--config", dir.file("QVL.INI"), "--socket", dir.file("own.sock")},
                 "", dir.file("router.log"));
  ASSERT_TRUE(waitForSocket(dir.file("a.sock"))); // starts the router
  int status = router.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(dir.read("router.log").find("takes exactly one socket"), std::string::npos) << dir.read("router.log");
}

// Variables meant for another process are ignored (and not passed on): the router
// makes its own socket as usual.
TEST(RouterActivation, IgnoresHandOverMeantForAnotherProcess) {
  ScratchDir dir;
  dir.write("QVL.INI", "[Device3]\n");
  std::string socket = dir.file("own.sock");
  Process router({buildPath("bin/qvlroute"), "--config", dir.file("QVL.INI"), "--socket", socket}, "",
                 dir.file("router.log"), {"LISTEN_PID=1", "LISTEN_FDS=1"});
  ASSERT_TRUE(waitForSocket(socket)) << dir.read("router.log");
  EXPECT_EQ(ask(socket, 3, "DOPTIONS"), "E=0 A=0 D=0");
  int status = router.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
