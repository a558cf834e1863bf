// Who may do what: named tokens with roles, made and revoked by `qvlweb token`, against
// a running qvlweb in front of the example lab; reads open or behind a token.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/web_lab.h"

namespace qvl::test {
namespace {

using nlohmann::json;

// Each call gets a fresh client on loopback at the lab's port, with a 30 second read timeout so a
// slow answer does not fail the request early.
httplib::Client clientOf(const WebLab &lab) {
  httplib::Client c("127.0.0.1", lab.port());
  c.set_read_timeout(30, 0);
  return c;
}

// The status line of a request sent on a raw socket (an event stream's answer does not
// end, so only its first line is read).
std::string statusLine(int port, const std::string &request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The 60 second receive timeout bounds a server that accepts but never answers: recv then fails
  // and the loop ends with what it has.
  timeval wait{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string line;
  // If connect or the full send fails, line stays empty and an empty string is returned, which no
  // expected status line equals.
  if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char ch;
    // One byte at a time, so nothing past the first CRLF is taken from the socket; the loop stops
    // on the CRLF, on a closed connection or on the timeout.
    while (line.find("\r\n") == std::string::npos && recv(fd, &ch, 1, 0) == 1)
      line += ch;
  }
  close(fd);
  // Without a CRLF, find gives npos and substr keeps the whole partial line.
  return line.substr(0, line.find("\r\n"));
}

// One HTTP request of the role table: body is sent only for POST and is empty for GET.
struct Call {
  const char *method;
  const char *path;
  const char *body;
};
// Device 3 of the example lab; the 403 checks below show the write needs at least operator and the
// command engineer.
const Call kRead{"GET", "/api/devices/3/read?channels=Temp1", ""};
const Call kWrite{"POST", "/api/devices/3/write", R"({"channel":"Setpt","value":5})"};
const Call kCommand{"POST", "/api/devices/3/command", R"({"line":"READ Temp1"})"};
const Call kWhoami{"GET", "/api/whoami", ""};
const Call kMetrics{"GET", "/metrics", ""};
// A static page: 200 for anyone in both modes, even with no token.
const Call kPage{"GET", "/index.html", ""};

// (role, call) -> status for both settings of Readers; "" is no token, "bad" one that is
// not in the file.
struct RoleCase {
  // Empty for an anonymous caller, "bad" for an unknown token, else a role name passed to
  // WebLab::tokenFor.
  std::string role;
  Call call;
  // open is the status wanted with reads open, token the one with reads behind a token; e.g. {"",
  // kRead, 200, 401}: an anonymous read passes only while reads are open.
  int open, token;
};
// Only anonymous rows differ between the two columns; a known or unknown token gets the same
// answer in either mode.
const RoleCase kRoleCases[] = {
    {"", kRead, 200, 401},           {"", kWrite, 401, 401},           {"", kCommand, 401, 401},
    {"", kWhoami, 200, 401},         {"", kMetrics, 200, 401},         {"", kPage, 200, 200},
    {"bad", kRead, 401, 401},        {"bad", kWrite, 401, 401},        {"bad", kWhoami, 401, 401},
    {"viewer", kRead, 200, 200},     {"viewer", kWrite, 403, 403},     {"viewer", kCommand, 403, 403},
    {"viewer", kWhoami, 200, 200},   {"viewer", kMetrics, 200, 200},   {"operator", kRead, 200, 200},
    {"operator", kWrite, 200, 200},  {"operator", kCommand, 403, 403}, {"operator", kWhoami, 200, 200},
    {"engineer", kRead, 200, 200},   {"engineer", kWrite, 200, 200},   {"engineer", kCommand, 200, 200},
    {"engineer", kWhoami, 200, 200},
};

void checkRoles(WebLab &lab, bool open) {
  auto c = clientOf(lab);
  for (auto &rc : kRoleCases) {
    // The bad token is 64 'a' characters, a real token's length, but in no token file.
    std::string token = rc.role == "" ? "" : rc.role == "bad" ? std::string(64, 'a') : lab.tokenFor(rc.role);
    int want = open ? rc.open : rc.token;
    SCOPED_TRACE(std::string(open ? "open reads, " : "token reads, ") + "role '" + rc.role + "', " + rc.call.method +
                 " " + rc.call.path);
    httplib::Headers h;
    // An empty token sends no Authorization header at all, not an empty Bearer value.
    if (!token.empty())
      h = {{"Authorization", "Bearer " + token}};
    // Every call that is not GET is a POST with the row's JSON body.
    auto r = std::string(rc.call.method) == "GET" ? c.Get(rc.call.path, h)
                                                  : c.Post(rc.call.path, h, rc.call.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, want) << r->body;
    // Parsed without exceptions: a body that is not JSON becomes a discarded value, and the field
    // checks below then fail instead of aborting the loop.
    json j = json::parse(r->body, nullptr, false);
    // Every 401 must carry error code 903 and a WWW-Authenticate header of exactly Bearer.
    if (want == 401) {
      EXPECT_EQ(j["error"]["code"], 903) << r->body;
      EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Bearer");
    }
    if (want == 403) {
      EXPECT_EQ(j["error"]["code"], 915) << r->body;
      // The role a refusal names follows from the path: command needs engineer, other refused
      // calls operator; e.g. viewer on kWrite expects "this needs the operator role; token
      // 'lab-viewer' is a viewer", and operator on kCommand "... token 'lab-operator' is an
      // operator".
      std::string needed = std::string(rc.call.path).find("command") != std::string::npos ? "engineer" : "operator";
      std::string article = rc.role == "operator" ? "an " : "a ";
      EXPECT_EQ(j["error"]["text"], "this needs the " + needed + " role; token 'lab-" + rc.role + "' is " + article +
                                        rc.role);
    }
    // Anonymous whoami answers as name anonymous with the viewer role; a token answers as
    // lab-<role>.
    if (want == 200 && std::string(rc.call.path) == "/api/whoami") {
      EXPECT_EQ(j["name"], rc.role.empty() ? "anonymous" : "lab-" + rc.role);
      EXPECT_EQ(j["role"], rc.role.empty() ? "viewer" : rc.role);
    }
  }
  // An event stream: EventSource sends no headers, so the token may come as a parameter.
  std::string get = "GET /events?device=3&channels=Temp1";
  // The request line is split so a token can be added as a query parameter before the HTTP
  // version.
  std::string tail = " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Without a token the stream follows the reads setting; a viewer token in the query opens it in
  // both modes, and an unknown 64-character one is refused even while reads are open.
  EXPECT_EQ(statusLine(lab.port(), get + tail), open ? "HTTP/1.1 200 OK" : "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(statusLine(lab.port(), get + "&token=" + lab.tokenFor("viewer") + tail), "HTTP/1.1 200 OK");
  EXPECT_EQ(statusLine(lab.port(), get + "&token=" + std::string(64, 'b') + tail), "HTTP/1.1 401 Unauthorized");
}

// The default WebLab start has reads open, and the server's log must say so.
TEST(Access, RolesWithOpenReads) {
  WebLab lab;
  ASSERT_TRUE(lab.ready()) << lab.error();
  checkRoles(lab, true);
  EXPECT_NE(lab.webLog().find("reads open"), std::string::npos) << lab.webLog();
}

TEST(Access, RolesWithReadsBehindAToken) {
  // --readers token puts reads, whoami, metrics and the event stream behind a token, as the token
  // column shows.
  WebLab lab({"--readers", "token"});
  ASSERT_TRUE(lab.ready()) << lab.error();
  checkRoles(lab, false);
}

// Permission bits of path as three octal digits, e.g. st_mode 0100600 gives "600"; "none" when
// stat fails, so a missing file matches no expected mode.
std::string fileMode(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return "none";
  char text[8];
  // text[8] has room for the at most three digits of a 0777 mask and the terminating NUL.
  std::snprintf(text, sizeof text, "%03o", st.st_mode & 0777);
  return text;
}

// One running lab throughout: adds and revokes go through webTokenCommand on the file the server
// reads, and each change is checked against the live server without a restart.
TEST(Access, TokensAddedListedAndRevokedWhileItRuns) {
  WebLab lab;
  ASSERT_TRUE(lab.ready()) << lab.error();
  const std::string &file = lab.tokenFile();
  std::string out, err;

  ASSERT_EQ(webTokenCommand({"add", "ann", "operator"}, file, out, err), 0) << err;
  // A new token is printed as 64 characters plus its newline, 65 in all, with nothing else on
  // stdout.
  ASSERT_EQ(out.size(), 65u) << "the token alone, on one line: " << out;
  std::string ann = out.substr(0, 64);
  // The first non-hex character must be the newline at index 64, so all 64 before it are lowercase
  // hex.
  EXPECT_EQ(out.find_first_not_of("0123456789abcdef"), 64u) << out;
  EXPECT_EQ(err.find(ann), std::string::npos) << "shown once, on stdout only";
  EXPECT_EQ(fileMode(file), "600");
  std::string text = lab.dir().read("config/qvl/web.token");
  // The file keeps a name, role and sha256 entry per token; neither ann's token nor the lab's own
  // may appear in it as plain text.
  EXPECT_EQ(text.find(ann), std::string::npos) << "no token in the clear: " << text;
  EXPECT_EQ(text.find(lab.token()), std::string::npos) << text;
  EXPECT_NE(text.find("ann operator sha256:"), std::string::npos) << text;

  auto c = clientOf(lab);
  httplib::Headers h{{"Authorization", "Bearer " + ann}};
  auto r = c.Get("/api/whoami", h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << "a token made after the start counts at once";
  EXPECT_EQ(json::parse(r->body, nullptr, false)["name"], "ann") << r->body;
  r = c.Post("/api/devices/3/write", h, R"({"channel":"Setpt","value":7})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;

  // A second add under an existing name exits 1 and prints nothing on stdout, whatever role is
  // asked.
  EXPECT_EQ(webTokenCommand({"add", "ann", "viewer"}, file, out, err), 1);
  EXPECT_NE(err.find("exists already"), std::string::npos) << err;
  EXPECT_EQ(out, "") << "nothing made";

  struct Bad {
    std::vector<std::string> args;
    std::string said;
  };
  // Usage errors exit 2, unlike the 1 of a duplicate or unknown name; each row pairs arguments
  // with a piece of the message expected on stderr.
  const Bad bad[] = {{{"add", "a b", "viewer"}, "the name 'a b'"},
                     {{"add", std::string(33, 'x'), "viewer"}, "is not 1 to 32"},
                     {{"add", "", "viewer"}, "the name ''"},
                     {{"add", "bob", "admin"}, "the role 'admin'"},
                     {{"add", "bob"}, "not a token command"},
                     {{"remove", "bob"}, "not a token command"},
                     {{}, "add, revoke or list"}};
  for (auto &b : bad) {
    SCOPED_TRACE(b.said);
    EXPECT_EQ(webTokenCommand(b.args, file, out, err), 2);
    EXPECT_NE(err.find(b.said), std::string::npos) << err;
    EXPECT_EQ(out, "");
  }

  ASSERT_EQ(webTokenCommand({"list"}, file, out, err), 0) << err;
  // list prints name and role, one token per line, the lab's engineer token before ann's, with no
  // token or hash.
  EXPECT_EQ(out, "lab-engineer engineer\nann operator\n");

  // Revoking rewrites the file but must keep it at mode 600.
  ASSERT_EQ(webTokenCommand({"revoke", "ann"}, file, out, err), 0) << err;
  EXPECT_EQ(fileMode(file), "600");
  r = c.Get("/api/whoami", h);
  ASSERT_TRUE(r);
  // A revoked token gets 401, as an unknown one does, not 403.
  EXPECT_EQ(r->status, 401) << "a revoked token is refused by the running server: " << r->body;
  r = c.Post("/api/devices/3/write", h, R"({"channel":"Setpt","value":8})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401) << r->body;
  // A second revoke of the same name exits 1 and says no token has that name.
  EXPECT_EQ(webTokenCommand({"revoke", "ann"}, file, out, err), 1);
  EXPECT_NE(err.find("no token named 'ann'"), std::string::npos) << err;
  ASSERT_EQ(webTokenCommand({"list"}, file, out, err), 0) << err;
  EXPECT_EQ(out, "lab-engineer engineer\n");
  // The lab's own engineer token still runs a command, so the revoke removed only ann's entry.
  r = c.Post("/api/devices/3/command", {{"Authorization", "Bearer " + lab.token()}}, R"({"line":"READ Temp1"})",
             "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << "the others stay: " << r->body;
}

// A file of an earlier version (one bare token) keeps working as the owner's engineer
// token, also after a token is added beside it.
TEST(Access, AnEarlierVersionsTokenFileStillServes) {
  ScratchDir dir;
  // A bare 64-digit hex token whose digit at index i is (i*7)%16, e.g. i=0,1,2 give '0','7','e',
  // so it is not one repeated character.
  std::string old(64, '0');
  for (size_t i = 0; i < old.size(); ++i)
    old[i] = "0123456789abcdef"[(i * 7) % 16];
  // Directory 0700 and file 0600, modes the server accepts at start; the last test shows wider
  // ones are refused.
  mkdir(dir.file("old").c_str(), 0700);
  dir.write("old/web.token", old + "\n");
  chmod(dir.file("old/web.token").c_str(), 0600);
  WebLab lab({"--token-file", dir.file("old/web.token")});
  ASSERT_TRUE(lab.ready()) << lab.error();
  auto c = clientOf(lab);
  httplib::Headers h{{"Authorization", "Bearer " + old}};
  // Run before and after an add: the bare token must keep the owner/engineer identity and the
  // right to send commands.
  auto check = [&](const std::string &when) {
    SCOPED_TRACE(when);
    auto r = c.Get("/api/whoami", h);
    ASSERT_TRUE(r);
    // The whole body is compared, so the field order name then role is part of the expectation.
    EXPECT_EQ(r->body, R"({"name":"owner","role":"engineer"})");
    r = c.Post("/api/devices/3/command", h, R"({"line":"READ Temp1"})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  };
  check("as it was");
  std::string out, err;
  // The bare token is listed under the name owner with the engineer role.
  ASSERT_EQ(webTokenCommand({"list"}, dir.file("old/web.token"), out, err), 0) << err;
  EXPECT_EQ(out, "owner engineer\n");
  ASSERT_EQ(webTokenCommand({"add", "ann", "viewer"}, dir.file("old/web.token"), out, err), 0) << err;
  // After the add the file is rewritten without the bare token, yet the second check must still
  // accept it.
  EXPECT_EQ(dir.read("old/web.token").find(old), std::string::npos) << "the file holds hashes only from then on";
  check("after a token was added beside it");
}

TEST(Access, AStartWithoutAFileMakesOneAndAnUnsafeFileIsRefused) {
  ScratchDir dir;
  {
    WebLab lab({"--token-file", dir.file("fresh/qvl/web.token")});
    ASSERT_TRUE(lab.ready()) << lab.error();
    EXPECT_EQ(fileMode(dir.file("fresh/qvl/web.token")), "600");
    EXPECT_EQ(fileMode(dir.file("fresh/qvl")), "700");
    std::string text = dir.read("fresh/qvl/web.token");
    // The created file is a single comment line: it starts with '#' and its only newline is its
    // last character.
    EXPECT_EQ(text.rfind("#", 0), 0u) << "a comment line alone: " << text;
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    std::string log = lab.webLog();
    // With no tokens in the file, the log tells how to make one.
    EXPECT_NE(log.find("qvlweb token add NAME ROLE"), std::string::npos) << log;
    auto r = clientOf(lab).Post("/api/devices/3/write", {{"Authorization", "Bearer " + lab.token()}},
                                R"({"channel":"Setpt","value":1})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << "no token is valid in an empty file";
  }
  struct Unsafe {
    mode_t file, directory;
    std::string said;
  };
  // Group read (0644), group write (0620) and a directory others can enter (0755) each stop the
  // start, the error naming chmod 600 for the file or chmod 700 for the directory.
  const Unsafe unsafe[] = {{0644, 0700, "chmod 600"}, {0620, 0700, "chmod 600"}, {0600, 0755, "chmod 700"}};
  for (auto &u : unsafe) {
    SCOPED_TRACE(u.said);
    // Both modes are set each round, so each row is tested alone rather than on top of the
    // previous row's change.
    chmod(dir.file("fresh/qvl/web.token").c_str(), u.file);
    chmod(dir.file("fresh/qvl").c_str(), u.directory);
    WebLab lab({"--token-file", dir.file("fresh/qvl/web.token")});
    // A refused start leaves the lab not ready, with the reason in error().
    EXPECT_FALSE(lab.ready());
    EXPECT_NE(lab.error().find(u.said), std::string::npos) << lab.error();
  }
}

} // namespace
} // namespace qvl::test
