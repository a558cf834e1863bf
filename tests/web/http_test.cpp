// The dashboard's HTTP side against what a hostile or careless client sends: Host names
// of other sites, control characters in paths, oversized parts, slow and streaming
// clients by the hundred. Raw sockets, so that every byte is the test's own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "services/web/host_filter.h"
#include "services/web/settings.h"
#include "services/web/static_files.h"
#include "tests/support/web_lab.h"

namespace qvl::test {
namespace {

using nlohmann::json;
using qvl::web::HostVerdict;

// A connection to qvlweb from a loopback address of the test's choosing (Linux routes
// all of 127/8 to loopback, so each address is a client of its own); -1 when it fails.
int connectFrom(int port, const char *from = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from, &a.sin_addr);
  timeval wait{60, 0}; // a bound on every read and write, never a measure
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string &bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

struct Answer {
  int status = 0; // 0: no answer (the connection closed or the wait ran out)
  std::string head;
  std::string body; // the Content-Length's worth; empty for a stream
};

// Reads one answer: its head, then its body when it has a length.
Answer readAnswer(int fd) {
  Answer a;
  std::string in;
  char buf[4096];
  size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      return a;
    in.append(buf, static_cast<size_t>(n));
  }
  a.head = in.substr(0, end + 2);
  in.erase(0, end + 4);
  if (a.head.rfind("HTTP/1.", 0) == 0 && a.head.size() > 12)
    a.status = std::atoi(a.head.c_str() + 9);
  auto length = a.head.find("Content-Length: ");
  if (length != std::string::npos) {
    size_t want = std::strtoul(a.head.c_str() + length + 16, nullptr, 10);
    while (in.size() < want) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0)
        break;
      in.append(buf, static_cast<size_t>(n));
    }
    a.body = in.substr(0, want);
  }
  return a;
}

// One request on a connection of its own.
Answer ask(int port, const std::string &request, const char *from = "127.0.0.1") {
  int fd = connectFrom(port, from);
  if (fd < 0)
    return {};
  Answer a = sendAll(fd, request) ? readAnswer(fd) : Answer{};
  close(fd);
  return a;
}

std::string get(const std::string &target, const std::string &host) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

int webCode(const Answer &a) {
  json j = json::parse(a.body, nullptr, false);
  return j.is_object() && j.contains("error") ? j["error"]["code"].get<int>() : 0;
}

// Descriptors for several hundred connections.
void raiseDescriptorLimit() {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
}

TEST(HostNames, OwnAddressLoopbackNamesAndConfiguredNamesOnly) {
  const std::vector<std::string> names{"dash.example", "[2001:db8::7]"};
  struct Case {
    const char *host;
    const char *local;
    HostVerdict verdict;
  } cases[] = {
      {"127.0.0.1:8470", "127.0.0.1", HostVerdict::Served},
      {"127.0.0.1", "127.0.0.1", HostVerdict::Served},
      {"localhost", "127.0.0.1", HostVerdict::Served},
      {"LocalHost:8470", "127.0.0.1", HostVerdict::Served},
      {"[::1]:8470", "127.0.0.1", HostVerdict::Served},
      {"[0:0::1]", "::1", HostVerdict::Served},
      {"127.0.0.5:8470", "127.0.0.5", HostVerdict::Served},
      {"dash.example:8470", "192.0.2.7", HostVerdict::Served},
      {"DASH.example", "192.0.2.7", HostVerdict::Served},
      {"[2001:db8::7]:8470", "192.0.2.7", HostVerdict::Served},
      {"192.0.2.7:8470", "192.0.2.7", HostVerdict::Served},
      {"evil.example:8470", "127.0.0.1", HostVerdict::NotServed},
      {"evil.example", "192.0.2.7", HostVerdict::NotServed},
      {"localhost:8470", "192.0.2.7", HostVerdict::NotServed}, // a remote client's localhost is not this one
      {"127.0.0.1", "192.0.2.7", HostVerdict::NotServed},
      {"192.0.2.8", "192.0.2.7", HostVerdict::NotServed},
      {"dash.example.evil.example", "127.0.0.1", HostVerdict::NotServed},
      {"localhost.evil.example", "127.0.0.1", HostVerdict::NotServed},
      {"", "127.0.0.1", HostVerdict::Malformed},
      {"localhost:", "127.0.0.1", HostVerdict::Malformed},
      {"localhost:84x0", "127.0.0.1", HostVerdict::Malformed},
      {"[::1", "127.0.0.1", HostVerdict::Malformed},
      {"[localhost]", "127.0.0.1", HostVerdict::Malformed},
      {"user@localhost", "127.0.0.1", HostVerdict::Malformed},
      {"local host", "127.0.0.1", HostVerdict::Malformed},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.host) + " on " + c.local);
    EXPECT_EQ(qvl::web::judgeHost(c.host, c.local, names), c.verdict);
  }
}

TEST(StaticFiles, TheTypeIsThatOfTheFileOpened) {
  ScratchDir dir;
  std::filesystem::create_directories(dir.file("vendor"));
  dir.write("index.html", "<p>");
  dir.write("app.js", "1");
  dir.write("vendor/LICENSE", "MIT");
  struct Case {
    const char *path;
    const char *file; // "" when nothing is served
    const char *type;
  } cases[] = {
      {"/", "index.html", "text/html"},
      {"/index.html", "index.html", "text/html"},
      {"/app.js", "app.js", "text/javascript"},
      {"/vendor/LICENSE", "vendor/LICENSE", "text/plain"},
      {"/vendor/", "", ""},
      {"/index.html\n", "", ""},
      {"/../index.html", "", ""},
      {"/vendor/../app.js", "", ""},
      {"//app.js", "", ""},
      {"/vendor\\..\\app.js", "", ""},
      {"/nothing.js", "", ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.path);
    auto f = qvl::web::findStaticFile(dir.path(), c.path);
    if (*c.file == 0) {
      EXPECT_FALSE(f) << f->path;
      continue;
    }
    ASSERT_TRUE(f);
    EXPECT_EQ(f->path, dir.path() + "/" + c.file);
    EXPECT_EQ(f->type, c.type);
  }
  // A NUL inside the path, not only at the end of a C string.
  EXPECT_FALSE(qvl::web::findStaticFile(dir.path(), std::string("/index.html\0.js", 15)));
  EXPECT_EQ(qvl::web::contentTypeOf("/x/uPlot.min.css"), "text/css");
  EXPECT_EQ(qvl::web::contentTypeOf("/x/data.bin"), "application/octet-stream");
}

TEST(WebSettings, HostNamesAndBoundsFromTheWebSectionAndFlags) {
  using namespace qvl::web;
  Settings s;
  std::string error;
  ASSERT_TRUE(applyIni(s, "[Web]\nHosts=Dash.Example, [2001:db8::7] ,plant-7\nMaxConnections=300\n"
                          "MaxClientConnections=8\nWorkers=2\nHeaderTimeout=4\nIdleTimeout=9\nStale=20000\n",
                       error))
      << error;
  EXPECT_EQ(s.hosts, (std::vector<std::string>{"dash.example", "[2001:db8::7]", "plant-7"}));
  EXPECT_EQ(s.maxConnections, 300u);
  EXPECT_EQ(s.maxClientConnections, 8u);
  EXPECT_EQ(s.workers, 2u);
  EXPECT_EQ(s.headerTimeoutS, 4);
  EXPECT_EQ(s.idleTimeoutS, 9);
  EXPECT_EQ(s.staleMs, 20000);
  EXPECT_TRUE(checkLimits(s, error)) << error;
  // Flags replace the names of QVL.INI.
  ASSERT_EQ(parseArguments(s, {"--host", "a.example", "--host", "B.example", "--workers", "3", "--stale", "90000"},
                           false, error),
            ParseResult::Run)
      << error;
  EXPECT_EQ(s.hosts, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(s.workers, 3u);
  EXPECT_EQ(s.staleMs, 90000);
  for (const char *bad : {"Hosts=evil/x", "Hosts=a b", "Hosts=[nothing]", "MaxConnections=0", "Workers=0",
                          "HeaderTimeout=0", "MaxClientConnections=x", "Stale=0", "Stale=soon"}) {
    SCOPED_TRACE(bad);
    Settings t;
    EXPECT_FALSE(applyIni(t, std::string("[Web]\n") + bad + "\n", error));
  }
  EXPECT_EQ(parseArguments(s, {"--host", "evil/x"}, false, error), ParseResult::Error);
  EXPECT_EQ(parseArguments(s, {"--stale", "-5"}, false, error), ParseResult::Error);
  Settings crowded;
  crowded.maxConnections = 64;
  crowded.maxStreams = 60;
  EXPECT_FALSE(checkLimits(crowded, error)) << "streams must leave room for requests";
}

// One lab for the attacks that leave the server as it was.
class Http : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    raiseDescriptorLimit();
    lab = new WebLab({"--interval", "100", "--host", "dash.example"});
  }
  static void TearDownTestSuite() {
    delete lab;
    lab = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(lab->ready()) << lab->error(); }
  static int port() { return lab->port(); }
  static WebLab *lab;
};
WebLab *Http::lab = nullptr;

TEST_F(Http, OnlyRequestsNamingThisServerAreServed) {
  const std::string p = std::to_string(port());
  const char *paths[] = {"/api/devices/3/read?channels=Flow", "/", "/metrics", "/events?device=3&channels=Flow"};
  struct Case {
    std::string host; // "-": no Host header at all
    int status;
  } cases[] = {
      {"evil.example:" + p, 421},
      {"evil.example", 421},
      {"127.0.0.1.evil.example:" + p, 421},
      {"127.0.0.1:" + p, 200},
      {"127.0.0.1", 200},
      {"localhost:" + p, 200},
      {"LOCALHOST", 200},
      {"[::1]:" + p, 200},
      {"dash.example:" + p, 200},
      {"localhost:x", 400},
      {"-", 400},
  };
  for (auto &c : cases)
    for (const char *path : paths) {
      SCOPED_TRACE(c.host + " " + path);
      std::string request = c.host == "-" ? std::string("GET ") + path + " HTTP/1.1\r\nConnection: close\r\n\r\n"
                                          : get(path, c.host);
      Answer a = ask(port(), request);
      EXPECT_EQ(a.status, c.status) << a.head << a.body;
      if (c.status == 421) {
        EXPECT_EQ(webCode(a), 913) << a.body;
        EXPECT_EQ(a.body.find("1234"), std::string::npos) << "nothing from the device";
      }
    }
  // Two Host headers are one too many; HTTP/1.0 may go without.
  EXPECT_EQ(ask(port(), "GET /metrics HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n").status, 400);
  EXPECT_EQ(ask(port(), "GET /metrics HTTP/1.0\r\n\r\n").status, 200);
  EXPECT_EQ(ask(port(), "GET /metrics HTTP/1.0\r\nHost: evil.example\r\n\r\n").status, 421);
}

TEST_F(Http, ControlCharactersInAPathAreRefused) {
  const std::string host = "127.0.0.1";
  struct Case {
    std::string target;
    int status;
    const char *type; // of a 200
  } cases[] = {
      {"/index.html%00.js", 400, ""},
      {"/index.html%00", 400, ""},
      {"/app.js%0a", 400, ""},
      {"/app.js%0d%0aX-Evil:%201", 400, ""},
      {"/%09app.js", 400, ""},
      {"/app.js%7f", 400, ""},
      {"/api/devices/3/read%00?channels=Flow", 400, ""},
      {"/app.js%zz", 400, ""},
      {"/index.html%2500.js", 404, ""}, // a name with "%00" in it, which is not there
      {"/%2e%2e/%2e%2e/etc/passwd", 404, ""},
      {"/index.html", 200, "text/html"},
      {"/app.js", 200, "text/javascript"},
      {"/vendor/uPlot.min.css", 200, "text/css"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = ask(port(), get(c.target, host));
    EXPECT_EQ(a.status, c.status) << a.head;
    if (c.status == 200)
      EXPECT_NE(a.head.find(std::string("\r\nContent-Type: ") + c.type + "\r\n"), std::string::npos) << a.head;
    else
      EXPECT_EQ(a.head.find("text/javascript"), std::string::npos) << a.head;
  }
  // A raw control byte in the request line.
  EXPECT_EQ(ask(port(), std::string("GET /index.html\x01.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")).status, 400);
}

TEST_F(Http, OversizedPartsGetTheirStatusWithoutWaitingForTheRest) {
  // Request lines of 100 KB and 1 MB: 414 after the bound, the rest read and dropped so
  // that the answer arrives. The client writes from a thread of its own, as a client
  // that does not read before it has sent would block.
  for (size_t size : {size_t(100 * 1024), size_t(1024 * 1024)}) {
    SCOPED_TRACE(size);
    int fd = connectFrom(port());
    ASSERT_GE(fd, 0);
    std::string line = "GET /metrics?x=" + std::string(size, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::thread writer([&] { sendAll(fd, line); });
    Answer a = readAnswer(fd);
    shutdown(fd, SHUT_RDWR);
    writer.join();
    close(fd);
    EXPECT_EQ(a.status, 414) << a.head;
    EXPECT_EQ(webCode(a), 912) << a.body;
  }
  // A Content-Length that is not a length, or above the bound: answered from the header
  // alone (no body is ever sent).
  struct Case {
    const char *length;
    int status;
    int code;
  } cases[] = {
      {"-1", 400, 912}, {"abc", 400, 912}, {"1e3", 400, 912}, {"1000000", 413, 906}, {"99999999999999", 413, 906},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.length);
    Answer a = ask(port(), std::string("POST /api/devices/3/command HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                       "Authorization: Bearer ") +
                               lab->token() + "\r\nContent-Type: application/json\r\nContent-Length: " + c.length +
                               "\r\n\r\n");
    EXPECT_EQ(a.status, c.status) << a.head;
    EXPECT_EQ(webCode(a), c.code) << a.body;
  }
  // A client that waits for leave to send its body is refused, not invited.
  Answer refusedBody = ask(port(), "POST /api/devices/3/command HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   "Expect: 100-continue\r\nContent-Length: 1000000\r\n\r\n");
  EXPECT_EQ(refusedBody.status, 413) << refusedBody.head;
  // Headers beyond their bound.
  std::string many = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 1000; ++i)
    many += "X-Filler-" + std::to_string(i) + ": " + std::string(60, 'x') + "\r\n";
  Answer a = ask(port(), many + "\r\n");
  EXPECT_EQ(a.status, 431) << a.head;
  EXPECT_EQ(ask(port(), get("/metrics", "127.0.0.1")).status, 200) << "served on";
}

TEST_F(Http, TheBearerSchemeHasNoCase) {
  for (const char *scheme : {"Bearer", "bearer", "BEARER", "bEaReR"}) {
    SCOPED_TRACE(scheme);
    std::string body = R"({"line":"READ Flow"})";
    Answer a = ask(port(), std::string("POST /api/devices/3/command HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: ") +
                               scheme + " " + lab->token() + "\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(json::parse(a.body, nullptr, false).value("reply", ""), "1234") << a.body;
  }
  Answer a = ask(port(), "POST /api/devices/3/command HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                             lab->token() + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  EXPECT_EQ(a.status, 401);
}

// A client that never finishes its header is closed when the header's time is up.
TEST(HttpBounds, ASlowHeaderIsCutOffAtItsDeadline) {
  WebLab lab({"--header-timeout", "2", "--max-client-connections", "4"});
  ASSERT_TRUE(lab.ready()) << lab.error();
  // A header that trickles in is closed at its deadline, however steadily bytes come.
  int slow = connectFrom(lab.port(), "127.0.0.6");
  ASSERT_GE(slow, 0);
  bool cut = !sendAll(slow, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  for (int i = 0; i < 600 && !cut; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pollfd p{slow, POLLRDHUP, 0};
    cut = !sendAll(slow, "a") || (poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)));
  }
  close(slow);
  EXPECT_TRUE(cut) << "the connection stayed open for a minute of trickled header";
}

TEST(HttpBounds, OneAddressHoldsItsShareOfWaitingConnections) {
  WebLab lab({"--header-timeout", "120", "--max-client-connections", "4"});
  ASSERT_TRUE(lab.ready()) << lab.error();
  // Ten connections from one address, each sending a header a byte at a time: four
  // wait, six are closed at once.
  const std::string start = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  std::vector<int> fds;
  for (int i = 0; i < 10; ++i) {
    fds.push_back(connectFrom(lab.port(), "127.0.0.7"));
    ASSERT_GE(fds.back(), 0);
    sendAll(fds.back(), start);
  }
  auto closedByServer = [&] {
    int n = 0;
    for (int fd : fds) {
      pollfd p{fd, POLLRDHUP, 0};
      n += poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) ? 1 : 0;
    }
    return n;
  };
  for (int i = 0; i < 600 && closedByServer() < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int fd : fds)
      sendAll(fd, "a");
  }
  EXPECT_EQ(closedByServer(), 6);
  // Another address is served meanwhile, and the four are served when they end their
  // headers.
  EXPECT_EQ(ask(lab.port(), get("/metrics", "127.0.0.1")).status, 200);
  int served = 0;
  for (int fd : fds) {
    if (sendAll(fd, "\r\nConnection: close\r\n\r\n") && readAnswer(fd).status == 200)
      ++served;
    close(fd);
  }
  EXPECT_EQ(served, 4);
}

// Two hundred clients that send a header byte now and then, from one address, and
// several hundred event streams, beyond the bound of streams: a request from another
// client is still answered, while every attacker stays at work.
TEST(HttpBounds, SlowAndStreamingClientsLeaveRoomForOthers) {
  raiseDescriptorLimit();
  WebLab lab({"--interval", "200"});
  ASSERT_TRUE(lab.ready()) << lab.error();
  const int port = lab.port();

  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<int> slow(200, -1);
  // The slow clients: each sends a byte of a never-ending header every second, and
  // connects again when the server closes it.
  std::thread trickle([&] {
    while (!stop) {
      {
        std::lock_guard lock(mutex);
        for (int &fd : slow) {
          if (fd >= 0 && !sendAll(fd, "a")) {
            close(fd);
            fd = -1;
          }
          if (fd < 0 && !stop) {
            fd = connectFrom(port, "127.0.0.2");
            if (fd >= 0 && !sendAll(fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")) {
              close(fd);
              fd = -1;
            }
          }
        }
      }
      for (int i = 0; i < 10 && !stop; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  // Event streams, one after another, each kept open; all of them within a minute and
  // a half (a server that lets them wait fails below rather than hold the test).
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  std::vector<int> streams;
  int opened = 0, refused = 0, busy = 0;
  for (int i = 0; i < 300; ++i) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      ADD_FAILURE() << "the streams were not answered; " << opened << " opened";
      break;
    }
    int fd = connectFrom(port, "127.0.0.3");
    if (fd < 0) {
      ++refused;
      continue;
    }
    timeval wait{static_cast<time_t>(left), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    Answer a;
    if (sendAll(fd, "GET /events?device=3&channels=Flow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
      a = readAnswer(fd);
    if (a.status == 200) {
      ++opened;
    } else if (a.status == 503) {
      ++busy;
      EXPECT_EQ(webCode(a), 908) << a.body;
      EXPECT_NE(a.head.find("\r\nRetry-After: "), std::string::npos) << a.head;
    } else {
      ++refused;
    }
    streams.push_back(fd);
  }
  EXPECT_EQ(opened, 64) << "the bound of streams (MaxStreams), no fewer";
  EXPECT_GT(busy, 0) << "streams beyond the bound are told to come back";

  // An ordinary request of another client.
  Answer a = ask(port, get("/api/devices/3/read?channels=Flow", "127.0.0.1"));
  EXPECT_EQ(a.status, 200) << a.head;
  EXPECT_NE(a.body.find("\"1234\""), std::string::npos) << a.body;
  Answer page = ask(port, get("/", "localhost"));
  EXPECT_EQ(page.status, 200);

  stop = true;
  trickle.join();
  for (int fd : slow)
    if (fd >= 0)
      close(fd);
  for (int fd : streams)
    close(fd);
}

} // namespace
} // namespace qvl::test
