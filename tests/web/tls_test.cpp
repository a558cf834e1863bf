// qvlweb over TLS: a test CA and certificates made with the openssl command, a client
// that trusts that CA alone, and the rules for listening beyond loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <csignal>
#include <cstring>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/web_lab.h"
#include "tests/web/tls_certs.h"

namespace qvl::test {
namespace {

using nlohmann::json;

// One CA and one qvlweb, both made once per suite, are shared by every test below; they run with a
// 2 s header timeout and a 100 ms poll interval.
class Tls : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    certs = new TlsCerts;
    // When the certificates fail, lab stays null, and SetUp reports the certificate error before
    // anything touches lab.
    if (certs->ready()) {
      auto flags = certs->flags();
      flags.insert(flags.end(), {"--header-timeout", "2", "--interval", "100"});
      lab = new WebLab(flags);
    }
  }
  // lab is deleted before certs, which owns the directory holding the certificate and key it was
  // started with.
  static void TearDownTestSuite() {
    delete lab;
    delete certs;
    lab = nullptr;
    certs = nullptr;
  }
  void SetUp() override {
    // This check must come before the lab check, since lab is null when the certificates failed.
    ASSERT_TRUE(certs->ready()) << certs->error();
    ASSERT_TRUE(lab->ready()) << lab->error();
  }
  // A client that trusts the test CA alone and checks the server's name.
  static std::unique_ptr<httplib::SSLClient> client(const std::string &host = "127.0.0.1") {
    auto c = std::make_unique<httplib::SSLClient>(host, lab->port());
    c->set_ca_cert_path(certs->ca().c_str());
    c->enable_server_certificate_verification(true);
    // 30 s leaves the event stream time to deliver a polled value.
    c->set_read_timeout(30, 0);
    return c;
  }
  static int rawConnect() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(lab->port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // SO_RCVTIMEO makes a silent server end recv with an error after 60 s instead of hanging the
    // test.
    timeval wait{60, 0}; // a bound on the wait, never a measure
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  static TlsCerts *certs;
  static WebLab *lab;
};
TlsCerts *Tls::certs = nullptr;
WebLab *Tls::lab = nullptr;

TEST_F(Tls, ReadsWritesAndStreamsOverTls) {
  // rfind at position 0 is a prefix test: the lab serves https on 127.0.0.1.
  EXPECT_EQ(lab->url().rfind("https://127.0.0.1:", 0), 0u) << lab->url();
  auto c = client();
  auto r = c->Get("/api/devices/3/read?channels=Temp1");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(json::parse(r->body, nullptr, false)["values"][0]["channel"], "Temp1") << r->body;
  // 31536000 seconds is 365 days.
  EXPECT_EQ(r->get_header_value("Strict-Transport-Security"), "max-age=31536000");
  // A write needs the lab's bearer token; a read does not.
  r = c->Post("/api/devices/3/write", {{"Authorization", "Bearer " + lab->token()}}, R"({"channel":"Setpt","value":3})",
             "application/json");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200) << r->body;
  r = client("localhost")->Get("/index.html");
  ASSERT_TRUE(r) << "the certificate names localhost too: " << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);

  // An event stream: its first frames and then a value as the poller reads it.
  std::string got;
  auto s = client();
  // The callback returns false, which ends the stream, once an "event: value" frame has arrived.
  s->Get("/events?device=3&channels=Temp1&alarms=0", [&](const char *data, size_t n) {
    got.append(data, n);
    return got.find("event: value") == std::string::npos;
  });
  EXPECT_NE(got.find("event: value"), std::string::npos) << got;
  EXPECT_NE(got.find("\"channel\":\"Temp1\""), std::string::npos) << got;
}

TEST_F(Tls, TlsBelowVersion12IsRefused) {
  std::string out, err;
  std::string at = "127.0.0.1:" + std::to_string(lab->port());
  // The client allows the old version (security level 0), so that the refusal is the server's.
  EXPECT_NE(run({"/usr/bin/openssl", "s_client", "-connect", at, "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, "", out,
                err),
            0)
      << out << err;
  // With an empty standard input, s_client ends after the handshake, so a zero status means TLS
  // 1.2 was accepted and the chain verified against the test CA.
  EXPECT_EQ(run({"/usr/bin/openssl", "s_client", "-connect", at, "-tls1_2", "-CAfile", certs->ca(), "-verify_return_error"},
                "", out, err),
            0)
      << out << err;
  EXPECT_NE(out.find("Protocol  : TLSv1.2"), std::string::npos) << out;
}

TEST_F(Tls, AClientThatDoesNotTrustTheCertificateGetsNothing) {
  httplib::SSLClient c("127.0.0.1", lab->port());
  // otherCert is a leaf, not the CA, so the server's chain cannot be built to it and the handshake
  // fails.
  c.set_ca_cert_path(certs->otherCert().c_str()); // a trust anchor that did not sign the server's
  c.enable_server_certificate_verification(true);
  auto r = c.Get("/api/devices");
  EXPECT_FALSE(r) << "a certificate from an unknown CA is refused by a checking client";
}

TEST_F(Tls, PlainHttpToTheTlsPortGetsNoAnswer) {
  int fd = rawConnect();
  ASSERT_GE(fd, 0);
  std::string request = "GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
    got.append(buf, static_cast<size_t>(n));
  // errno is saved before close can change it.
  int why = errno;
  close(fd);
  EXPECT_TRUE(n == 0 || why == ECONNRESET) << "closed, not left waiting: " << std::strerror(why);
  EXPECT_EQ(got.find("HTTP/"), std::string::npos) << "no HTTP answer in the clear: " << got;
}

TEST_F(Tls, AConnectionThatNeverSaysHelloIsClosedAtTheHeaderDeadline) {
  int fd = rawConnect();
  ASSERT_GE(fd, 0);
  char buf[64];
  // The client sends nothing, so recv returns early only if the server closes at its 2 s header
  // deadline; a 60 s expiry gives -1 with EAGAIN and fails.
  ssize_t n = recv(fd, buf, sizeof buf, 0); // the server speaks first only to close
  int why = errno;
  close(fd);
  EXPECT_TRUE(n == 0 || (n < 0 && why == ECONNRESET))
      << "closed by the server (header timeout 2 s), not by our 60 s bound: n=" << n << " " << std::strerror(why);
}

// qvlweb started with args on an empty QVL.INI: its first line on stdout ("" when it
// ended first), its standard error, and its exit status once stopped or ended.
struct Start {
  // line is the first stdout line, err the whole standard error file.
  std::string line, err;
  int status = -1;
};
Start startWeb(const ScratchDir &dir, const std::vector<std::string> &args) {
  std::vector<std::string> argv{buildPath("bin/qvlweb")};
  argv.insert(argv.end(), args.begin(), args.end());
  Launch launch;
  launch.stderrPath = dir.file("web.err");
  launch.readyFd = 1;
  launch.env = {"QVL_INI=" + dir.file("QVL.INI"), "XDG_CONFIG_HOME=" + dir.file("config"),
                "XDG_STATE_HOME=" + dir.file("state")};
  // An empty QVL.INI, so that only args decide how qvlweb starts.
  dir.write("QVL.INI", "");
  Process p(argv, launch);
  Start s;
  s.line = p.readyLine();
  // An empty line means qvlweb ended before serving, so its status is collected; otherwise it is
  // serving and is stopped with SIGTERM.
  s.status = s.line.empty() ? p.wait() : p.stop(SIGTERM);
  s.err = dir.read("web.err");
  return s;
}

TEST(TlsStart, BeyondLoopbackOnlyOverTlsUnlessPlainIsAllowed) {
  TlsCerts certs;
  ASSERT_TRUE(certs.ready()) << certs.error();
  ScratchDir dir;
  auto tls = certs.flags();
  struct Case {
    std::vector<std::string> args;
    bool serves;
    std::string said;
  };
  std::vector<std::string> remote{"--listen", "0.0.0.0:0", "--allow-remote"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Each case gives the arguments, whether qvlweb should serve, and text its standard error must
  // contain; "" is found in any text.
  const Case cases[] = {
      {{"--listen", "0.0.0.0:0"}, false, "needs --allow-remote"},
      {remote, false, "needs TLS (--tls-cert, --tls-key)"},
      {with(remote, {"--allow-plain-remote"}), true, "warning: listening on 0.0.0.0 without TLS"},
      {with(remote, tls), true, ""},
      {{"--tls-cert", certs.cert()}, false, "--tls-cert and --tls-key go together"},
      {{"--tls-cert", certs.cert(), "--tls-key", certs.otherKey()}, false, "other.key cannot be used: key values mismatch"},
      {{"--tls-cert", certs.dir().file("none.pem"), "--tls-key", certs.key()}, false, "cannot be used"},
  };
  for (auto &c : cases) {
    std::string shown;
    for (auto &a : c.args)
      shown += a + " ";
    SCOPED_TRACE(shown);
    Start s = startWeb(dir, c.args);
    EXPECT_EQ(!s.line.empty(), c.serves) << s.line << s.err;
    if (!c.serves) {
      EXPECT_TRUE(WIFEXITED(s.status) && WEXITSTATUS(s.status) != 0) << s.status;
    } else {
      // Among served cases only the plain remote one has said set, and only it must warn "without
      // TLS".
      EXPECT_EQ(s.err.find("without TLS") == std::string::npos, c.said.empty()) << s.err;
    }
    EXPECT_NE(s.err.find(c.said), std::string::npos) << s.err;
  }
  // A refused place to listen is a command line error (2).
  Start s = startWeb(dir, remote);
  // Without TLS or --allow-plain-remote, a remote listen exits with 2, not 1.
  EXPECT_TRUE(WIFEXITED(s.status) && WEXITSTATUS(s.status) == 2) << s.status;

  // A key others may read is refused before anything is served.
  chmod(certs.key().c_str(), 0640);
  // The key is now 0640, so qvlweb exits with 1 before printing a serving line.
  s = startWeb(dir, tls);
  EXPECT_EQ(s.line, "");
  EXPECT_TRUE(WIFEXITED(s.status) && WEXITSTATUS(s.status) == 1) << s.status;
  EXPECT_NE(s.err.find("chmod 600"), std::string::npos) << s.err;
  chmod(certs.key().c_str(), 0600);
  s = startWeb(dir, tls);
  // With no --listen, qvlweb serves on 127.0.0.1.
  EXPECT_EQ(s.line.rfind("qvlweb: serving https://127.0.0.1:", 0), 0u) << s.line << s.err;
}

} // namespace
} // namespace qvl::test
