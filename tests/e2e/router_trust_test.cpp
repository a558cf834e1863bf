// Trust in the router's socket: the router listens only from a directory that nobody
// else can change, and its clients speak only to a router of their own user or root.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "qvl/qvlroute.h"
#include "tests/e2e/router_peers.h"
#include "tests/support/process.h"

namespace {

using namespace qvl::test;

// Tests that act as another user switch both the uid and the gid to this id.
constexpr uid_t kNobody = 65534;

// Starts the router on socket; true when it exits (with status) rather than serve.
bool exitsInsteadOfServing(const ScratchDir &dir, const std::string &socket, int &status) {
  dir.write("QVL.INI", "[Device3]\n");
  // The router's log goes to router.log in the scratch directory, so callers can look there for
  // its reason for refusing.
  Process router({buildPath("bin/qvlroute"), "--config", dir.file("QVL.INI"), "--socket", socket}, "",
                 dir.file("router.log"));
  // The loop has no time limit. It ends either when the router exits or when a connect succeeds,
  // trying again every 10 ms.
  for (;;) {
    if (!router.running()) {
      status = router.wait();
      return true;
    }
    int fd = rawConnect(socket);
    // A successful connect means the router has bound its socket and is listening, so it decided
    // to serve.
    if (fd >= 0) {
      ::close(fd);
      return false;
    }
    ::poll(nullptr, 0, 10);
  }
}

TEST(RouterTrust, RefusesASocketDirectoryOthersCouldChange) {
  struct Case {
    const char *name;
    bool needsRoot;
    std::function<std::string(const ScratchDir &)> prepare; // returns the socket path
    const char *reason;
  };
  const Case cases[] = {
      {"world-writable", false,
       [](const ScratchDir &d) {
         ::mkdir(d.file("run").c_str(), 0700);
         ::chmod(d.file("run").c_str(), 01777); // even sticky, like /tmp
         return d.file("run/r.sock");
       },
       "can be written by group or others (mode 1777)"},
      {"group-writable", false,
       [](const ScratchDir &d) {
         ::mkdir(d.file("run").c_str(), 0700);
         ::chmod(d.file("run").c_str(), 0770);
         return d.file("run/r.sock");
       },
       "can be written by group or others (mode 0770)"},
      {"a symbolic link to a good directory", false,
       [](const ScratchDir &d) {
         ::mkdir(d.file("real").c_str(), 0700);
         ::symlink(d.file("real").c_str(), d.file("run").c_str());
         return d.file("run/r.sock");
       },
       "run is a symbolic link"},
      {"taken first by another user", true,
       [](const ScratchDir &d) {
         ::mkdir(d.file("qvl-0").c_str(), 0700);
         ::chown(d.file("qvl-0").c_str(), kNobody, kNobody);
         return d.file("qvl-0/router.sock");
       },
       "qvl-0 belongs to user 65534, not to user"},
      {"a file where the socket goes", false,
       [](const ScratchDir &d) {
         ::mkdir(d.file("run").c_str(), 0700);
         d.write("run/r.sock", "precious");
         return d.file("run/r.sock");
       },
       "r.sock exists and is not a socket"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    // Cases that need root are skipped without root, while the remaining cases still run.
    if (k.needsRoot && ::geteuid() != 0)
      continue; // acting as another user needs root
    ScratchDir dir;
    std::string socket = k.prepare(dir);
    int status = 0;
    ASSERT_TRUE(exitsInsteadOfServing(dir, socket, status)) << "the router served on " << socket;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    EXPECT_NE(dir.read("router.log").find(k.reason), std::string::npos) << dir.read("router.log");
  }
  // The file case is run again to check that the router, while refusing, leaves the existing
  // file's contents as they were.
  ScratchDir dir;
  ::mkdir(dir.file("run").c_str(), 0700);
  dir.write("run/r.sock", "precious");
  int status = 0;
  ASSERT_TRUE(exitsInsteadOfServing(dir, dir.file("run/r.sock"), status));
  EXPECT_EQ(dir.read("run/r.sock"), "precious");
}

TEST(RouterTrust, MakesItsDirectoryAndSocketOwnerOnlyWhateverTheUmask) {
  ScratchDir dir;
  dir.write("QVL.INI", "[Device3]\n");
  // With a umask of 0, nothing is removed from the modes the router asks for. The router therefore
  // has to set 0700 and 0600 itself. The old umask is restored right after the router starts.
  mode_t old = ::umask(0);
  std::string socket = dir.file("fresh/r.sock");
  Process router({buildPath("bin/qvlroute"), "--config", dir.file("QVL.INI"), "--socket", socket}, "",
                 dir.file("router.log"));
  ::umask(old);
  ASSERT_TRUE(waitForSocket(socket)) << dir.read("router.log");
  struct stat st {};
  ASSERT_EQ(::lstat(dir.file("fresh").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ask(socket, 3, "DOPTIONS"), "E=0 A=0 D=0");
  // After a SIGTERM, the router must exit with status 0 and remove its socket.
  int status = router.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(::lstat(socket.c_str(), &st), 0) << "the socket outlived the router";
}

// A process of another user that listens where the router should: it counts the bytes
// each connection brings and reports the total once `connections` have closed.
pid_t impostor(const std::string &socket, int connections, int reportFd) {
  pid_t child = ::fork();
  if (child != 0)
    return child;
  // Exit 3 means the switch to kNobody failed, and exit 4 means the bind or listen failed.
  if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
    ::_exit(3);
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  if (::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(listener, 8) != 0)
    ::_exit(4);
  long total = 0;
  // Each accepted connection is read until end of file. The child reports only after exactly
  // `connections` peers have closed.
  for (int i = 0; i < connections; ++i) {
    int fd = ::accept(listener, nullptr, nullptr);
    char chunk[256];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
      total += n;
    ::close(fd);
  }
  ::write(reportFd, &total, sizeof total);
  ::_exit(0);
}

TEST(RouterTrust, ClientsSpeakOnlyToARouterOfTheirUserOrRoot) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to act as another user";
  ScratchDir dir;
  ::chmod(dir.path().c_str(), 0777); // the impostor may make its socket here
  std::string socket = dir.file("r.sock");
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = impostor(socket, 3, report[1]);
  ::close(report[1]);
  // waitForSocket's probe counts as the first of the impostor's three connections.
  // OpenQVLInterface and RegisterQVLInterpreter make the other two.
  ASSERT_TRUE(waitForSocket(socket)); // one connection of the three
  ::setenv("QVL_ROUTER", socket.c_str(), 1);
  ::unsetenv("QVL_INI");
  uint16_t handle = 0;
  // The library refuses the socket because its owner is neither this user nor root. It does this
  // before it sends anything.
  EXPECT_EQ(OpenQVLInterface(&handle), QVL_ROUTE_UNTRUSTED);
  EXPECT_EQ(RegisterQVLInterpreter(0, 3), QVL_ROUTE_UNTRUSTED);
  long total = -1;
  ASSERT_EQ(::read(report[0], &total, sizeof total), static_cast<ssize_t>(sizeof total));
  // A total of 0 over all three connections means none of the calls wrote a single byte to the
  // impostor.
  EXPECT_EQ(total, 0) << "bytes reached a process of another user";
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
