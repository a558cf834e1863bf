/*
 * Runs ser2net on a generated YAML file, so each serial device is served on a local TCP port,
 * either raw or as RFC 2217. start() replaces any running ser2net, then polls the kernel's socket
 * table until every port listens, the program ends, or 20 seconds pass. kill() and the destructor
 * stop it with SIGKILL and reap it.
 */
#include "tests/support/ser2net.h"

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace qvl::test {
namespace {

// Whether something listens on 127.0.0.1:port, from the kernel's socket table (asking
// by connecting would open the line behind the gateway).
bool listensOn(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  char wanted[32];
  // Port 2000 gives "0100007F:07D0"; the table shows the port as four upper-case hex digits.
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  std::getline(table, line); // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // Only rows in state "0A" count, so a connection that merely uses the port does not.
    if (local == wanted && state == "0A") return true;
  }
  return false;
}

} // namespace

std::string Ser2net::program() {
  for (const char *p : {"/usr/sbin/ser2net", "/usr/bin/ser2net"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

uint16_t Ser2net::freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  // Binding port 0 lets the kernel choose a free port, read back with getsockname; 0 is returned
  // when either call fails.
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

Ser2net::Ser2net(std::vector<Line> lines, const ScratchDir &dir)
    : lines_(std::move(lines)), config_(dir.file("ser2net.yaml")), log_(dir.file("ser2net.log")) {
  std::string yaml = "%YAML 1.1\n---\n";
  for (size_t i = 0; i < lines_.size(); ++i) {
    // A port of 0 is replaced by a chosen one and written back into lines_, so address() reports
    // it.
    if (lines_[i].port == 0) lines_[i].port = freePort();
    yaml += "connection: &line" + std::to_string(i) + "\n  accepter: " +
            (lines_[i].comPort ? "telnet(rfc2217),tcp,127.0.0.1," : "tcp,127.0.0.1,") +
            std::to_string(lines_[i].port) + "\n  connector: serialdev," + lines_[i].device + ",9600n81,local\n";
  }
  dir.write("ser2net.yaml", yaml);
  start();
}

Ser2net::~Ser2net() { kill(); }

std::string Ser2net::address(size_t i) const {
  return std::string(lines_[i].comPort ? "rfc2217" : "tcp") + ":127.0.0.1:" + std::to_string(lines_[i].port);
}

void Ser2net::kill() {
  if (process_) process_->stop(SIGKILL);
  process_.reset();
  listening_ = false;
}

bool Ser2net::start() {
  // Killing first keeps a restart from running two ser2net processes on the same ports.
  kill();
  // -d: in the foreground, its log on standard output; -u: no UUCP lock files.
  process_ = std::make_unique<Process>(std::vector<std::string>{program(), "-d", "-u", "-c", config_}, log_,
                                       log_ + ".err");
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    bool all = true;
    for (const Line &l : lines_) all = all && listensOn(l.port);
    if (all) return listening_ = true;
    // Stops polling as soon as ser2net has exited; listening_ then stays false.
    if (!process_->running() || std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Ser2net::log() const {
  // Only standard output is read; standard error went to the .err file beside it.
  std::ifstream in(log_);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

} // namespace qvl::test
