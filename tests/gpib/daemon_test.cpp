// The daemon against clients that misbehave: it answers each with a clear status or
// closes that one connection, and keeps serving the others.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>

#include "gpibcommon/protocol.h"
#include "ieeedrv/driver.h"
#include "tests/support/tkgpibd.h"

namespace qvl::gpib::testing {
namespace {

using test::Tkgpibd;

// Talks to the daemon's socket in raw bytes, so tests can send frames no library would build: cut
// short, oversized, with a wrong magic, or split across writes.
class RawClient {
public:
  explicit RawClient(const std::string &path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // A failed connect is recorded rather than asserted, so statusReadAs can turn it into its exit
    // code 2.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(const std::vector<uint8_t> &bytes) {
    // MSG_NOSIGNAL makes a send to a connection the daemon has closed fail with an error, instead
    // of raising a SIGPIPE that would end the whole test binary.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Up to n bytes, waiting for each (an empty result: the daemon closed the connection).
  std::vector<uint8_t> receive(size_t n) {
    std::vector<uint8_t> got;
    while (got.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      // Each chunk waits up to 30 seconds. A time-out, a poll error or the end of the stream ends
      // the loop early, so callers compare the size with what they asked for.
      if (::poll(&p, 1, 30000) != 1)
        break;
      uint8_t buf[4096];
      // Never more than is still missing is taken, so the bytes of a following pipelined reply
      // stay queued for the next call.
      ssize_t k = ::recv(fd_, buf, std::min(sizeof buf, n - got.size()), 0);
      if (k <= 0)
        break;
      got.insert(got.end(), buf, buf + k);
    }
    return got;
  }
  // True only when the connection turns readable within 30 seconds and recv then sees the end of
  // the stream; an arriving byte, or silence, gives false.
  bool closedByPeer() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1)
      return false;
    uint8_t b;
    return ::recv(fd_, &b, 1, 0) == 0;
  }

private:
  int fd_ = -1;
  bool connected_ = false;
};

struct Reply {
  int32_t result;
  std::vector<uint8_t> output;
};

// The reply header's first 32-bit word is the signed result, and the word at offset 4 is the
// length of the output read next. INT32_MIN, which no case expects, marks a header that never
// came.
Reply exchange(RawClient &c, uint32_t code, std::vector<uint8_t> input, uint32_t outputSize) {
  c.send(wire::encodeRequest(code, input, outputSize));
  auto header = c.receive(wire::kReplyHeader);
  if (header.size() != wire::kReplyHeader)
    return {INT32_MIN, {}};
  Reply r{static_cast<int32_t>(wire::get32(header.data())), {}};
  r.output = c.receive(wire::get32(header.data() + 4));
  return r;
}

class Daemon : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(daemon.ready()); }
  // A well-behaved client still gets its answer.
  void expectServing() {
    RawClient good(daemon.socket());
    ASSERT_TRUE(good.connected());
    // The first two bytes are the operation and the next two a little-endian count, here 8. The
    // 12-byte output is 4 leading bytes plus those 8, so indexes 9 and 10 are data bytes 5 and 6.
    Reply r = exchange(good, kIoctlRequest, {1, 0, 8, 0}, 12);
    EXPECT_EQ(r.result, 0);
    ASSERT_EQ(r.output.size(), 12u);
    EXPECT_EQ(r.output[4 + 5], 1); // the driver's fixed status bytes
    EXPECT_EQ(r.output[4 + 6], 7);
  }
  Tkgpibd daemon;
};

TEST_F(Daemon, SocketIsOwnerOnly) {
  struct stat st {};
  ASSERT_EQ(::stat(daemon.socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Daemon, BadPacketsGetAStatus) {
  // All cases share this one connection, in order, so each refused packet must leave it able to
  // serve the next case.
  RawClient c(daemon.socket());
  struct Case {
    const char *name;
    uint32_t code;
    std::vector<uint8_t> input;
    uint32_t outputSize;
    int32_t result;
    std::vector<uint8_t> output;
  } cases[] = {
      {"header cut short", kIoctlRequest, {1, 0}, 4, 0, {kStatusShortRequest, 0}},
      {"data shorter than its count", kIoctlRequest, {2, 0, 50, 0, 'x'}, 4, 0, {kStatusShortRequest, 0}},
      {"unknown operation", kIoctlRequest, {9, 0, 0, 0}, 4, 0, {kStatusUnknownOperation, 0}},
      {"output too small", kIoctlRequest, {3, 0, 10, 0}, 3, 0, {kStatusOutputTooSmall, 0}},
      {"no output at all", kIoctlRequest, {3, 0, 10, 0}, 0, 0, {}},
      {"unknown control code", 0x12345678, {1, 0, 2, 0}, 6, -1, {}},
      {"open notification", kIoctlOpen, {}, 0, 0, {}},
      {"close notification", kIoctlClose, {}, 0, 0, {}},
      {"largest packet", kIoctlRequest, std::vector<uint8_t>(wire::kMaxInput, 0x8B), 4, 0, {kStatusShortRequest, 0}},
  };
  // Case 8 starts as kMaxInput bytes of 0x8B. These four writes make it operation 0 with a count
  // of 0xFFFF, and its expected output is replaced to match.
  cases[8].input[0] = 0;
  cases[8].input[1] = 0;
  cases[8].input[2] = 0xFF;
  cases[8].input[3] = 0xFF; // 65535 bytes of "EOI off": all present, so it runs
  cases[8].output = {0, 0, 0xFF, 0xFF};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    Reply r = exchange(c, k.code, k.input, k.outputSize);
    EXPECT_EQ(r.result, k.result);
    EXPECT_EQ(r.output, k.output);
  }
}

// Each case opens its own client, since a refused frame ends its connection; expectServing then
// shows that new clients are still served.
TEST_F(Daemon, RefusedFramesCloseOnlyTheirConnection) {
  struct Case {
    const char *name;
    std::vector<uint8_t> frame;
  } cases[] = {
      {"input larger than any packet", wire::encodeRequest(kIoctlRequest, {}, 4)},
      {"output larger than any packet", wire::encodeRequest(kIoctlRequest, {}, wire::kMaxOutput + 1)},
      {"wrong magic", wire::encodeRequest(kIoctlRequest, {}, 4)},
  };
  // The 32-bit word at byte offset 8 becomes 1 << 30, that is 1073741824, so the frame announces
  // input it never carries.
  wire::put32(cases[0].frame.data() + 8, 1u << 30);
  // Inverting every bit of the first byte spoils the magic, while the rest of the frame stays well
  // formed.
  cases[2].frame[0] ^= 0xFF;
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    RawClient bad(daemon.socket());
    bad.send(k.frame);
    auto header = bad.receive(wire::kReplyHeader);
    ASSERT_EQ(header.size(), wire::kReplyHeader);
    EXPECT_EQ(static_cast<int32_t>(wire::get32(header.data())), wire::kResultBadFrame);
    EXPECT_TRUE(bad.closedByPeer());
    expectServing();
  }
}

TEST_F(Daemon, ClientsThatStopHalfWayDoNotDisturbOthers) {
  {
    // Seven bytes do not finish the header, whose fields reach past offset 8. The daemon therefore
    // holds a partial frame while the waiting client connects and expectServing runs.
    RawClient half(daemon.socket());
    auto frame = wire::encodeRequest(kIoctlRequest, std::vector<uint8_t>{2, 0, 3, 0, 'a'}, 4);
    half.send(std::vector<uint8_t>(frame.begin(), frame.begin() + 7));
    RawClient waiting(daemon.socket());
    half.send(std::vector<uint8_t>(frame.begin() + 7, frame.end())); // still short of its input
    expectServing();
  }
  expectServing();
  // Many clients at once, each answered in turn.
  std::vector<std::unique_ptr<RawClient>> clients;
  // All twenty clients connect and send before any reply is read, so twenty requests are pending
  // at once. Each answer is a header, 4 leading bytes and the 2 counted bytes.
  for (int k = 0; k < 20; ++k)
    clients.push_back(std::make_unique<RawClient>(daemon.socket()));
  for (auto &c : clients)
    c->send(wire::encodeRequest(kIoctlRequest, std::vector<uint8_t>{1, 0, 2, 0}, 6));
  for (auto &c : clients) {
    auto got = c->receive(wire::kReplyHeader + 6);
    EXPECT_EQ(got.size(), wire::kReplyHeader + 6);
  }
}

TEST_F(Daemon, PipelinedRequestsAreAnsweredInOrderWhileOthersAreServed) {
  // The 400 frames go out in a single send before anything is read, so expectServing's client must
  // be served past this backlog.
  RawClient greedy(daemon.socket());
  constexpr int kFrames = 200;
  constexpr uint16_t kCount = 8000; // 200 replies of 8 KB: far more than is queued at once
  std::vector<uint8_t> frames;
  for (int k = 0; k < kFrames; ++k) {
    // Alternate the EOS character so that each reply can be told apart.
    auto set = wire::encodeRequest(kIoctlRequest, std::vector<uint8_t>{0, 0, 2, 0, 0x84, static_cast<uint8_t>(k)}, 4);
    // 8000 is 0x1F40, sent as 0x40 then 0x1F; the output asked for is 4 + 8000 = 8004 bytes.
    auto read = wire::encodeRequest(kIoctlRequest, std::vector<uint8_t>{1, 0, kCount & 0xFF, kCount >> 8}, 4 + kCount);
    frames.insert(frames.end(), set.begin(), set.end());
    frames.insert(frames.end(), read.begin(), read.end());
  }
  greedy.send(frames);
  expectServing();
  for (int k = 0; k < kFrames; ++k) {
    SCOPED_TRACE(k);
    auto setReply = greedy.receive(wire::kReplyHeader + 4);
    ASSERT_EQ(setReply.size(), wire::kReplyHeader + 4);
    auto readReply = greedy.receive(wire::kReplyHeader + 4 + kCount);
    ASSERT_EQ(readReply.size(), wire::kReplyHeader + 4 + kCount);
    // Data byte 3, after the 4 leading output bytes, must be k from the paired set request, which
    // shows that reply k follows set k.
    EXPECT_EQ(readReply[wire::kReplyHeader + 4 + 3], static_cast<uint8_t>(k));
  }
}

// Run as another user in a child process: 0 when the daemon answered a status read, 1
// when it closed the connection unanswered, 2 when the socket could not be reached.
int statusReadAs(const std::string &socket, uid_t uid, gid_t gid, gid_t supplementary) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The groups are changed first, because once setuid drops root the child could change neither
    // of them; any failure exits with 3.
    if (::setgroups(1, &supplementary) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
      ::_exit(3);
    RawClient c(socket);
    if (!c.connected())
      ::_exit(2);
    c.send(wire::encodeRequest(kIoctlRequest, std::vector<uint8_t>{1, 0, 2, 0}, 6));
    ::_exit(c.receive(wire::kReplyHeader + 6).size() == wire::kReplyHeader + 6 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DaemonPeers, OnlyTheOwnerRootAndTheNamedGroupMayTalkToIt) {
  struct Account {
    uid_t uid;
    gid_t gid;
  };
  auto account = [](const char *name) -> std::optional<Account> {
    passwd *p = ::getpwnam(name);
    return p ? std::optional<Account>(Account{p->pw_uid, p->pw_gid}) : std::nullopt;
  };
  std::optional<Account> other = account("daemon"), member = account("nobody");
  group *g = ::getgrnam("nogroup");
  std::optional<gid_t> sharedGid = g ? std::optional<gid_t>(g->gr_gid) : std::nullopt;
  // The member's primary group must be nogroup, so the first case reaches the socket by its own
  // account.
  if (::geteuid() != 0 || !other || !member || !sharedGid || member->gid != *sharedGid)
    GTEST_SKIP() << "needs root and the users daemon and nobody (group nogroup)";
  Tkgpibd daemon({"--group", "nogroup"});
  ASSERT_TRUE(daemon.ready());
  ::chmod(daemon.dir().c_str(), 0711);
  struct stat st {};
  ASSERT_EQ(::stat(daemon.socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, *sharedGid);
  // A member of the group by its own account is served.
  EXPECT_EQ(statusReadAs(daemon.socket(), member->uid, member->gid, member->gid), 0);
  // A process that reaches the socket through a group it was handed, but whose account is
  // not in the group, is refused by its credentials.
  EXPECT_EQ(statusReadAs(daemon.socket(), other->uid, other->gid, *sharedGid), 1);
  // Without the group at all the socket file itself keeps it out.
  EXPECT_EQ(statusReadAs(daemon.socket(), other->uid, other->gid, other->gid), 2);
}

TEST(DaemonLifecycle, SecondDaemonOnTheSameSocketIsRefusedAndSigtermRemovesTheSocket) {
  Tkgpibd first;
  ASSERT_TRUE(first.ready());
  Tkgpibd second({}, first.socket());
  EXPECT_FALSE(second.ready());
  EXPECT_EQ(second.wait(), 1);
  // Stopping the first daemon must give 0 and remove its socket file.
  EXPECT_EQ(first.stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(first.socket()));
  // A stale socket left behind is replaced.
  Tkgpibd third({}, first.socket());
  EXPECT_TRUE(third.ready());
}

TEST(DaemonLifecycle, BadArgumentsExitWithUsage) {
  // An unknown option, an io base of zz and --socket without a value each stop startup with exit
  // status 2.
  for (std::vector<std::string> args : {std::vector<std::string>{"--bogus"}, {"--io-base", "zz"}, {"--socket"}}) {
    Tkgpibd d(args);
    EXPECT_FALSE(d.ready());
    EXPECT_EQ(d.wait(), 2);
  }
}

} // namespace
} // namespace qvl::gpib::testing
