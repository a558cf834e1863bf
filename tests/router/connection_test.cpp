// A framed connection over a real socket pair: frames that arrive a byte at a time,
// many in one read, and descriptors that travel with them.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "router/connection.h"
#include "router/protocol.h"

namespace qvl::route {
namespace {

// Device 3 and flags 1 are fixed; only the id and text vary between frames.
Frame sendFrame(uint32_t id, std::string text) {
  Frame f;
  f.type = FrameType::Send;
  f.id = id;
  f.device = 3;
  f.flags = 1;
  f.text = std::move(text);
  return f;
}

// A non-blocking Unix stream pair: the test writes raw bytes on writer, and reader wraps the other
// end.
struct Pair {
  Pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    writer = sv[0];
    reader = std::make_unique<Connection>(sv[1]);
  }
  ~Pair() { ::close(writer); }
  int writer;
  std::unique_ptr<Connection> reader;
};

// Every frame taken, as "id:text".
std::vector<std::string> takeAll(Connection &c) {
  std::vector<std::string> got;
  // pumpFrames hands over every complete frame buffered so far and returns false once the stream
  // turns invalid.
  EXPECT_TRUE(c.pumpFrames([&](Frame &f) { got.push_back(std::to_string(f.id) + ":" + f.text); }));
  return got;
}

// 300 frames with texts of i % 40 characters, some of them empty, are encoded back to back. They
// are then written in pieces of 1, 7 or 4096 bytes, or all at once. Pumping after each write shows
// that a partial frame is kept until its remaining bytes arrive.
TEST(Connection, FramesAreTakenWholeHoweverTheBytesArrive) {
  std::string wire;
  std::vector<std::string> sent;
  for (uint32_t i = 1; i <= 300; ++i) {
    std::string text(i % 40, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(encode(sendFrame(i, text), wire));
    sent.push_back(std::to_string(i) + ":" + text);
  }
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, wire.size()}) {
    SCOPED_TRACE(piece);
    Pair p;
    std::vector<std::string> got;
    for (size_t at = 0; at < wire.size(); at += piece) {
      size_t n = std::min(piece, wire.size() - at);
      ASSERT_EQ(::write(p.writer, wire.data() + at, n), static_cast<ssize_t>(n));
      for (std::string &s : takeAll(*p.reader))
        got.push_back(std::move(s));
    }
    EXPECT_EQ(got, sent);
  }
}

TEST(Connection, ADescriptorArrivesWithItsFrameAndAnInvalidFrameEndsTheTaking) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  Connection out(sv[0]), in(sv[1]);
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  ::close(pipe[1]);
  ASSERT_TRUE(out.send(sendFrame(1, "before")));
  // Frame 2 is queued with the pipe's read end, between two frames that are sent.
  ASSERT_TRUE(out.queue(sendFrame(2, "carries"), pipe[0]));
  ASSERT_TRUE(out.send(sendFrame(3, "after")));
  std::vector<std::string> got;
  // -2 is not a valid descriptor, so a value of 0 or more proves that takeDescriptor filled it.
  int fd = -2;
  ASSERT_TRUE(in.pumpFrames([&](Frame &f) {
    got.push_back(f.text);
    if (f.id == 2) {
      // The descriptor is taken inside the callback for the frame it came with.
      EXPECT_TRUE(in.takeDescriptor(fd));
    }
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"before", "carries", "after"}));
  struct stat st{};
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fstat(fd, &st), 0);
  // The received descriptor refers to a pipe, as the queued one did.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ::close(fd);

  // A frame of an unknown type after a good one: the good one is taken, then the end.
  std::string wire;
  ASSERT_TRUE(encode(sendFrame(4, "good"), wire));
  wire += std::string("\x0e\x00\x00\x00\xee", 5) + std::string(14, '\0');
  ASSERT_EQ(::write(sv[0], wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
  got.clear();
  // pumpFrames still delivers the good frame before returning false for the invalid one.
  EXPECT_FALSE(in.pumpFrames([&](Frame &f) { got.push_back(f.text); }));
  EXPECT_EQ(got, std::vector<std::string>{"good"});
}

} // namespace
} // namespace qvl::route
