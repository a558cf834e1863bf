// Where COM<n> leads: the text of a ports-directory link that names a serial gateway.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "comm/port_path.h"
#include "qvl/qvlcomm.h"
#include "tests/support/process.h"

namespace qvl::comm {
namespace {

// tcp maps to Raw and rfc2217 to ComPort, and the brackets around an IPv6 host are dropped. A path
// or an upper-case scheme is NotGateway. A missing host or port, port 0 or above 65535, non-digits
// in the port, a host with a leading '-', a space, a slash or bare colons, and empty or bad
// brackets are Malformed.
TEST(GatewayAddress, LinkTextNamesAGateway) {
  using P = GatewayAddress::Protocol;
  struct Case {
    const char *text;
    GatewayText kind;
    P protocol;
    const char *host;
    uint16_t port;
  } cases[] = {
      {"tcp:gw1.lab:4001", GatewayText::Valid, P::Raw, "gw1.lab", 4001},
      {"rfc2217:10.0.0.7:2217", GatewayText::Valid, P::ComPort, "10.0.0.7", 2217},
      {"tcp:[::1]:65535", GatewayText::Valid, P::Raw, "::1", 65535},
      {"rfc2217:my_box-2:1", GatewayText::Valid, P::ComPort, "my_box-2", 1},
      {"/dev/ttyUSB0", GatewayText::NotGateway, P::Raw, "", 0},
      {"/dev/pts/3", GatewayText::NotGateway, P::Raw, "", 0},
      {"TCP:host:1", GatewayText::NotGateway, P::Raw, "", 0},
      {"tcp:host", GatewayText::Malformed, P::Raw, "", 0},
      {"tcp::4001", GatewayText::Malformed, P::Raw, "", 0},
      {"tcp:host:", GatewayText::Malformed, P::Raw, "", 0},
      {"tcp:host:0", GatewayText::Malformed, P::Raw, "", 0},
      {"tcp:host:65536", GatewayText::Malformed, P::Raw, "", 0},
      {"tcp:host:123456", GatewayText::Malformed, P::Raw, "", 0},
      {"tcp:host:40x1", GatewayText::Malformed, P::Raw, "", 0},
      {"tcp:host:-1", GatewayText::Malformed, P::Raw, "", 0},
      {"tcp:-oProxy:22", GatewayText::Malformed, P::Raw, "", 0},
      {"tcp:ho st:22", GatewayText::Malformed, P::Raw, "", 0},
      {"tcp:host/x:22", GatewayText::Malformed, P::Raw, "", 0},
      {"tcp:::1:22", GatewayText::Malformed, P::Raw, "", 0},
      {"tcp:[]:22", GatewayText::Malformed, P::Raw, "", 0},
      {"tcp:[::g]:22", GatewayText::Malformed, P::Raw, "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    GatewayAddress a;
    // The preset host shows whether a failed parse left the address untouched.
    a.host = "unchanged";
    EXPECT_EQ(parseGatewayAddress(c.text, a), c.kind);
    if (c.kind == GatewayText::Valid) {
      EXPECT_EQ(a.protocol, c.protocol);
      EXPECT_EQ(a.host, c.host);
      EXPECT_EQ(a.port, c.port);
    } else {
      EXPECT_EQ(a.host, "unchanged");
    }
  }
}

TEST(GatewayAddress, AMalformedGatewayLinkOpensNothing) {
  test::ScratchDir dir;
  setenv("QVL_PORTS", dir.path().c_str(), 1);
  // Reading the last error once clears anything left by earlier code, so each case sees only its
  // own error.
  CommLastError();
  const CommSettings s{5, 9600, 8, 0, 1, 0};
  struct Case {
    std::string target;
    int error;
  } cases[] = {
      {"rfc2217:gw:99999", EINVAL},
      {"tcp:" + std::string(600, 'a') + ":1", EINVAL},     // longer than any address
      {"/nowhere/" + std::string(600, 'a'), ENOENT},       // a path, as any other
      {"/nowhere/ttyUSB9", ENOENT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target.substr(0, 20));
    // create_symlink fails if the link exists, so the previous case's link is removed first.
    std::filesystem::remove(dir.file("COM5"));
    std::filesystem::create_symlink(c.target, dir.file("COM5"));
    // Each case must leave the open refused with the expected error code.
    EXPECT_EQ(CommOpen(&s), COMM_NO_PORT);
    EXPECT_EQ(CommLastError(), c.error);
  }
  unsetenv("QVL_PORTS");
}

} // namespace
} // namespace qvl::comm
