// The vendor-library mapping of the library, on Ieeelink objects that load the simulated
// board library, checked against the calls the board saw. Every mapping test runs against
// each name set a board library may have: the Windows library's and the Linux GPIB
// library's, with its status as thread functions or as variables.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include "gpib/ieeelink.h"
#include "gpibcommon/protocol.h"
#include "tests/support/process.h"

namespace qvl::gpib::testing {
namespace {

using test::buildPath;
using test::ScratchDir;

// One name set a board library may offer. find is the lookup call that heads the expected call
// log: ibfindA for the Windows names, ibfind for the Linux ones.
struct BoardLibrary {
  const char *name;
  const char *file;
  const char *find; // the call the board is found by
};
const BoardLibrary kWindowsNames{"Windows", "libgpib32sim.so", "ibfindA"};
const BoardLibrary kLinuxThreadStatus{"LinuxThreadStatus", "libgpibsim_thread.so", "ibfind"};
const BoardLibrary kLinuxStatusVariables{"LinuxStatusVariables", "libgpibsim_vars.so", "ibfind"};

void PrintTo(const BoardLibrary &lib, std::ostream *os) { *os << lib.file; }

std::string libPath(const BoardLibrary &lib) { return buildPath(std::string("lib/") + lib.file); }
std::string simPath() { return libPath(kWindowsNames); }

class Fallback : public ::testing::TestWithParam<BoardLibrary> {
protected:
  // Members are built in declaration order, so dir_ exists before link_, whose driver-path
  // callback reads it. handle_ opens the same file the link is told to load, which gives the test
  // the simulator's reset and its call log.
  Fallback() : handle_(::dlopen(libPath(GetParam()).c_str(), RTLD_NOW)), link_(paths(libPath(GetParam()))) {}
  ~Fallback() override {
    if (handle_)
      ::dlclose(handle_);
  }
  void SetUp() override {
    ASSERT_NE(handle_, nullptr);
    // The simulator's log and settings start over here, so each parameterised test sees only its
    // own open sequence.
    reinterpret_cast<void (*)()>(::dlsym(handle_, "gpib32sim_reset"))();
    // The driver path names a file that does not exist in a fresh scratch directory, so open must
    // succeed through the board library.
    ASSERT_EQ(link_.open(), 0) << link_.lastError();
    ASSERT_TRUE(link_.fallbackMode());
    EXPECT_EQ(calls(), std::string(GetParam().find) + "\nibsic\nibconfig 1 30\nibconfig 26 0\n");
    clearCalls();
  }

  IeeelinkPaths paths(std::string vendor) {
    // The vendor path is captured by value, and the socket path is built from dir_ on each call.
    return {[this] { return dir_.path() + "/no-driver.sock"; }, [vendor] { return vendor; }};
  }
  std::string calls() {
    auto fn = reinterpret_cast<int (*)(char *, int)>(::dlsym(handle_, "gpib32sim_calls"));
    // A call with no buffer returns the log's length. One byte more leaves room for the
    // terminator, which pop_back then drops; only the part after the mark seen_ is returned.
    std::string text(static_cast<size_t>(fn(nullptr, 0)) + 1, '\0');
    fn(text.data(), static_cast<int>(text.size()));
    text.pop_back();
    return text.substr(seen_);
  }
  void clearCalls() {
    // seen_ is zeroed first so that calls() returns the whole log, whose length becomes the new
    // mark. With the old mark still set, only the tail's length would be stored.
    seen_ = 0;
    seen_ = calls().size();
  }
  // The bytes go to writeCom as one command string; the tests read its return as the count of
  // bytes consumed.
  int16_t com(std::vector<uint8_t> bytes) { return link_.writeCom(bytes.data(), static_cast<int16_t>(bytes.size())); }

  ScratchDir dir_;
  void *handle_;
  Ieeelink link_;
  size_t seen_ = 0;
};

INSTANTIATE_TEST_SUITE_P(NameSets, Fallback, ::testing::Values(kWindowsNames, kLinuxThreadStatus, kLinuxStatusVariables),
                         [](const ::testing::TestParamInfo<BoardLibrary> &info) { return std::string(info.param.name); });

TEST_P(Fallback, PauseTimeOutFollowsTheFactor) {
  struct Case {
    uint8_t factor;
    int pause;   // the time-out code of the pause
    int restore; // the time-out code afterwards (time-out on, set by 0x88 to 9 first)
  } cases[] = {
      {0, 5, 9}, {1, 5, 9}, {2, 7, 9}, {3, 7, 9}, {4, 8, 9}, {5, 8, 9}, {6, 9, 9}, {12, 10, 10}, {200, 14, 14},
  };
  // 0x88 turns the time-out on at code 9 before any case runs, so each restore is measured from
  // there.
  com({0x88});
  for (const auto &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.factor));
    com({0x87, c.factor});
    // The mark is set after the factor byte, so only the pause's three calls are compared.
    clearCalls();
    EXPECT_EQ(com({0x93}), 1);
    // Reading the table: factor 2 pauses at code 7 and returns to 9, while factor 12 pauses at 10
    // and stays at 10. In each row the restore is 9 or the pause's code, whichever is larger.
    EXPECT_EQ(calls(), "ibconfig 3 " + std::to_string(c.pause) + "\nibwait 0x4002\nibconfig 3 " +
                           std::to_string(c.restore) + "\n");
  }
  // With the time-out off the pause ends with the time-out off again.
  com({0x89});
  clearCalls();
  com({0x93});
  EXPECT_EQ(calls(), "ibconfig 3 14\nibwait 0x4002\nibconfig 3 0\n");
}

TEST_P(Fallback, FactorReachesTheBoardOnlyInLongMode) {
  // A factor set outside long mode is only stored; 0x92 then sends it, as code 11 for factor 20.
  com({0x87, 20});
  EXPECT_EQ(calls(), "");
  com({0x92});
  EXPECT_EQ(calls(), "ibconfig 3 11\n");
  clearCalls();
  com({0x87, 60, 0x92});
  // The time-out is on already: 0x92 does not set it again.
  EXPECT_EQ(calls(), "ibconfig 3 13\n");
  uint8_t status[8];
  // Byte 4 of the status read holds the factor last set, 60 here.
  link_.readCom(status, 8);
  EXPECT_EQ(status[4], 60);
  EXPECT_EQ(status[7], 0x04);
  EXPECT_EQ(status[2] & 0x02, 0x02);
}

TEST_P(Fallback, SettingsAreSentOnlyWhenTheyChange) {
  com({0x84, 0x00, 0x85, 0x85, 0x8A, 0x8A, 0x86, 0x86});
  // Eight bytes give three board calls; a byte that repeats the setting before it adds none.
  EXPECT_EQ(calls(), "ibconfig 12 1\nibconfig 4 1\nibconfig 12 0\n");
}

TEST_P(Fallback, TheBoardIsAddressedOnceForReadsInARow) {
  com({0x3F, 0x45});
  clearCalls();
  uint8_t buf[8];
  link_.readDat(buf, 8);
  link_.readDat(buf, 8);
  // Two reads in a row address the board once: one ibcmd, then an ibrd for each read.
  EXPECT_EQ(calls(), "ibcmd 2\nibrd 8\nibrd 8\n");
  // After 0x8B the next read addresses the board again.
  com({0x8B});
  clearCalls();
  link_.readDat(buf, 8);
  EXPECT_EQ(calls(), "ibcmd 2\nibrd 8\n");
  // A status read of more than 2 bytes also gives up the role.
  link_.readCom(buf, 3);
  clearCalls();
  link_.readDat(buf, 8);
  EXPECT_EQ(calls(), "ibcmd 2\nibrd 8\n");
}

TEST_P(Fallback, SpecialBytesWithoutParameterEndTheCallBeforeThem) {
  // 0x84 needs a following byte. Without one, the call returns the 1 byte consumed before it and
  // reports kStatusNoEosChar.
  EXPECT_EQ(com({0x85, 0x84}), 1);
  EXPECT_EQ(link_.compCode(), kStatusNoEosChar);
  clearCalls();
  EXPECT_EQ(com({0x87}), 0);
  EXPECT_EQ(link_.compCode(), kStatusNoFactor);
  // Unsupported bytes are consumed and do nothing.
  EXPECT_EQ(com({0x8E, 0x8F, 0x90, 0x91}), 4);
  EXPECT_EQ(link_.compCode(), 0);
  EXPECT_EQ(calls(), "");
  // The service request wait is bounded.
  EXPECT_EQ(com({0x8C}), 1);
  EXPECT_EQ(calls(), "ibwait 0x1000\n");
}

TEST_P(Fallback, HungListenerTimesOutAsNine) {
  com({0x3F, 0x2C});
  // The write to this listener ends with its byte unsent and kStatusSendTimeout.
  EXPECT_EQ(link_.writeDat(reinterpret_cast<const uint8_t *>("x"), 1), 0);
  EXPECT_EQ(link_.compCode(), kStatusSendTimeout);
  // With the time-out off the wait still ends.
  com({0x89, 0x3F, 0x2C});
  EXPECT_EQ(link_.writeDat(reinterpret_cast<const uint8_t *>("x"), 1), 0);
  EXPECT_EQ(link_.compCode(), kStatusSendTimeout);
}

TEST_P(Fallback, UseCountKeepsTheLibraryWhileSlotsAreOpen) {
  // A second open gives slot 1 and adds no board calls. The board stays usable until the last slot
  // closes, after which writeCom gives -1 instead of a count.
  EXPECT_EQ(link_.open(), 1);
  EXPECT_EQ(calls(), "") << "a second open reuses the loaded library";
  EXPECT_EQ(link_.close(0), 1);
  EXPECT_EQ(com({0x3F}), 1);
  EXPECT_EQ(link_.close(1), 1);
  EXPECT_EQ(com({0x3F}), -1);
}

TEST_P(Fallback, ReadOfNoBytesLeavesTheBusAlone) {
  com({0x3F, 0x29});
  clearCalls();
  uint8_t unused = 0;
  // Zero, a negative count and the most negative count each return 0, with completion code 0 and
  // no board call.
  for (int16_t count : {int16_t{-1}, int16_t{0}, int16_t{INT16_MIN}}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(link_.readDat(&unused, count), 0);
    EXPECT_EQ(link_.compCode(), 0);
  }
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(link_.writeDat(reinterpret_cast<const uint8_t *>("hello"), 5), 5);
  EXPECT_EQ(link_.compCode(), 0) << "the listener at 9 was unaddressed";
}

TEST(FallbackLoading, LibraryOthersMayChangeIsRefused) {
  ScratchDir dir;
  std::string copy = dir.path() + "/libgpib32sim.so";
  std::filesystem::copy_file(simPath(), copy);
  // The driver path leads nowhere, so open goes to the copy named by the second callback.
  Ieeelink link({[&] { return dir.path() + "/no-driver.sock"; }, [&] { return copy; }});
  ::chmod(copy.c_str(), 0755);
  int16_t slot = link.open();
  EXPECT_EQ(slot, 0) << link.lastError();
  link.close(slot);
  ::chmod(copy.c_str(), 0777);
  EXPECT_EQ(link.open(), kNoSlot);
  EXPECT_NE(link.lastError().find("changed by others"), std::string::npos);
}

// The record is copied because getpwnam's result lives in storage that a later lookup may
// overwrite; only pw_uid and pw_gid are used.
std::optional<passwd> account(const char *name) {
  passwd *p = ::getpwnam(name);
  return p ? std::optional<passwd>(*p) : std::nullopt;
}

// Every directory and link on the way to the library, and the library itself, must be
// beyond the reach of other users; the library is named by the path of each case in a
// fresh directory of ours.
TEST(FallbackLoading, PathsOthersCouldChangeAreRefused) {
  // nobody is looked up only under root. Otherwise the cases that need another user's files are
  // skipped, so owned never runs without it.
  std::optional<passwd> nobody = ::geteuid() == 0 ? account("nobody") : std::nullopt;
  using Make = std::function<std::string(const std::string &)>;
  auto chmodded = [](const char *dir, mode_t mode) -> Make {
    return [=](const std::string &root) {
      ::chmod((root + "/" + dir).c_str(), mode);
      return root + "/lib/libgpib32sim.so";
    };
  };
  // Makes linked a link to lib, gives entry to nobody and names the library through linked. lchown
  // changes the link itself, while chown follows it to its target.
  auto owned = [&](const char *entry, bool link) -> Make {
    return [=](const std::string &root) {
      ::symlink("lib", (root + "/linked").c_str());
      std::string path = root + "/" + entry;
      if (link)
        ::lchown(path.c_str(), nobody->pw_uid, nobody->pw_gid);
      else
        ::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid);
      return root + "/linked/libgpib32sim.so";
    };
  };
  struct Case {
    const char *name;
    Make make;
    const char *refusal; // empty when the library loads
    bool asRoot;         // the case needs another user's files
  } cases[] = {
      {"the library in a directory of ours", chmodded("lib", 0755), "", false},
      {"a directory the group may write", chmodded("lib", 0775), "a directory that others may change", false},
      {"a directory all may write", chmodded("lib", 0777), "a directory that others may change", false},
      {"a sticky directory all may write", chmodded("lib", 01777), "", false},
      {"a link to the library",
       [](const std::string &root) {
         ::symlink("lib/libgpib32sim.so", (root + "/link.so").c_str());
         return root + "/link.so";
       },
       "", false},
      {"a link to a directory others may write",
       [](const std::string &root) {
         ::mkdir((root + "/open").c_str(), 0700);
         ::chmod((root + "/open").c_str(), 0777);
         std::filesystem::copy_file(root + "/lib/libgpib32sim.so", root + "/open/libgpib32sim.so");
         ::symlink((root + "/open").c_str(), (root + "/lib/open").c_str());
         // lib itself is ours, but the path follows the link into open, a directory all may write,
         // and the table expects a refusal.
         return root + "/lib/open/libgpib32sim.so";
       },
       "a directory that others may change", false},
      {"links in a loop",
       [](const std::string &root) {
         ::symlink("b", (root + "/a").c_str());
         ::symlink("a", (root + "/b").c_str());
         return root + "/a";
       },
       "too many links", false},
      {"a named pipe in place of the library",
       [](const std::string &root) {
         ::mkfifo((root + "/pipe.so").c_str(), 0600);
         return root + "/pipe.so";
       },
       "not a regular file", false},
      {"a relative path", [](const std::string &) { return std::string("lib/libgpib32sim.so"); },
       "not an absolute path", false},
      {"a directory of another user", owned("lib", false), "a directory that belongs to another user", true},
      {"a link of another user", owned("linked", true), "a link that belongs to another user", true},
      {"a library of another user", owned("lib/libgpib32sim.so", false), "may be changed by others", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.asRoot && !nobody) {
      std::cout << "skipped without root and the user nobody: " << c.name << "\n";
      continue;
    }
    // Each case gets a fresh root holding lib at 0755 with a copy of the simulator, before its
    // make step alters it.
    ScratchDir root;
    ASSERT_EQ(::mkdir((root.path() + "/lib").c_str(), 0755), 0);
    std::filesystem::copy_file(simPath(), root.path() + "/lib/libgpib32sim.so");
    std::string path = c.make(root.path());
    // Open looks for the driver at a missing socket and then loads the case's path.
    Ieeelink link({[&] { return root.path() + "/no-driver.sock"; }, [&] { return path; }});
    int16_t slot = link.open();
    if (*c.refusal == '\0') {
      EXPECT_EQ(slot, 0) << link.lastError();
      EXPECT_EQ(link.close(slot), 1);
    } else {
      EXPECT_EQ(slot, kNoSlot);
      EXPECT_NE(link.lastError().find(c.refusal), std::string::npos) << link.lastError();
    }
  }
}

// Loaded by a relative path, the library still finds the default board library beside
// it, after the working directory has changed too.
TEST(FallbackLoading, DefaultLibraryIsFoundBesideALibraryLoadedByARelativePath) {
  ScratchDir dir;
  pid_t pid = ::fork();
  // A child process keeps the changes to the working directory and the environment away from the
  // test process.
  if (pid == 0) {
    ::setenv("QVL_GPIB_DRIVER", (dir.path() + "/no-driver.sock").c_str(), 1);
    ::unsetenv("QVL_GPIB32");
    if (::chdir(buildPath(".").c_str()) != 0)
      ::_exit(10);
    // A name containing a slash is loaded relative to the working directory, which is the build
    // directory here.
    void *lib = ::dlopen("lib/libieeelink.so", RTLD_NOW | RTLD_LOCAL);
    // Changing to / afterwards means a lookup relative to the working directory can no longer find
    // the board library.
    if (!lib || ::chdir("/") != 0)
      ::_exit(11);
    auto open = reinterpret_cast<int16_t (*)()>(::dlsym(lib, "GPIBOpen"));
    ::_exit(open && open() == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no build directory, 11: cannot load, 1: GPIBOpen failed";
}

// A daemon at the driver's path that runs as another user hears nothing from the library,
// which falls back to the board library instead.
TEST(DriverPeer, ADaemonOfAnotherUserIsToldNothing) {
  std::optional<passwd> nobody = account("nobody");
  if (::geteuid() != 0 || !nobody)
    GTEST_SKIP() << "needs root and the user nobody";
  ScratchDir dir;
  // The scratch directory is handed to nobody, so the impostor may create its socket there.
  ASSERT_EQ(::chown(dir.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  std::string socketPath = dir.path() + "/tkgpib.sock";
  int ready[2], heard[2];
  // ready tells the parent that the impostor is listening; heard carries the byte count it read.
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(heard, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The impostor: listens as nobody and reports how many bytes the first read brings.
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
      ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)
      ::_exit(4);
    if (::write(ready[1], "r", 1) != 1)
      ::_exit(5);
    int client = ::accept(fd, nullptr, nullptr);
    char buf[256];
    // -1 when accept or read failed, 0 when the library connected and closed without sending,
    // otherwise the number of bytes it sent.
    ssize_t n = client < 0 ? -1 : ::read(client, buf, sizeof buf);
    std::string text = std::to_string(n);
    ::_exit(::write(heard[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 6);
  }
  ::close(ready[1]);
  ::close(heard[1]);
  char r = 0;
  // The parent has closed its write ends, so a child that dies before listening ends this read
  // with 0 and fails the assertion instead of hanging.
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  Ieeelink link({[&] { return socketPath; }, [] { return simPath(); }});
  EXPECT_EQ(link.open(), 0) << link.lastError();
  // Having told the impostor nothing, the link still opens slot 0, through the board library.
  EXPECT_TRUE(link.fallbackMode());
  link.close(0);
  char text[16] = {};
  EXPECT_GT(::read(heard[0], text, sizeof text - 1), 0);
  EXPECT_STREQ(text, "0") << "bytes the impostor received";
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  ::close(heard[0]);
}

} // namespace
} // namespace qvl::gpib::testing
