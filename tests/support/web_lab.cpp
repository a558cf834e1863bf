/*
 * Builds the example lab in layers and puts qvlweb in front of it. The layers are qvlsim
 * instruments from the lab's script, optional silent pseudo-terminals linked as COMn beside them,
 * a router whose directory gets QVL.INI and the lab's definition files, then qvlweb, which reports
 * its port through a FIFO. The constructor returns at the first check that fails, leaving the
 * reason in error_ and port_ at -1, so ready() is false. Tokens are made per role by the qvlweb
 * token command and cached in roleTokens_. The destructor stops qvlweb, then the router, then the
 * instruments, and closes the pseudo-terminals last.
 */
#include "tests/support/web_lab.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qvl::test {

std::string sourcePath(const std::string &relative) {
  const char *dir = std::getenv("QVL_SOURCE_DIR");
  // QVL_SOURCE_DIR is used only when it is set and not empty; otherwise the tree compiled in as
  // QVL_SOURCE_TREE is used.
  return std::string(dir && *dir ? dir : QVL_SOURCE_TREE) + "/" + relative;
}

std::string sourceFile(const std::string &relative) {
  // A file that cannot be opened yields an empty string, because the stream's buffer gives no
  // bytes to copy.
  std::ifstream in(sourcePath(relative), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

WebLab::WebLab(const std::vector<std::string> &extraArgs, const std::string &extraIni, const std::string &extraSim,
               const std::vector<std::pair<std::string, std::string>> &files, const std::vector<int> &silentPorts) {
  // The example lab, with a Modbus unit that also has a set point to write and read back
  // (tests/web/lab), so that a write from the page shows.
  instruments_ = std::make_unique<Instruments>(sourceFile("tests/web/lab/lab.sim") + "\n" + extraSim);
  if (!instruments_->ready()) {
    error_ = "qvlsim: " + instruments_->log();
    return;
  }
  for (int port : silentPorts) {
    int far = -1, near = -1;
    char name[256];
    if (openpty(&far, &near, name, nullptr, nullptr) != 0) {
      error_ = "no pseudo-terminal for COM" + std::to_string(port);
      return;
    }
    silentFds_.push_back(far);
    silentFds_.push_back(near); // held too, so the line stays up between the device's opens
    // The pseudo-terminal's name is linked as COMn in the instruments' directory, beside the links
    // of the simulated instruments.
    std::string link = instruments_->dir.file("COM" + std::to_string(port));
    if (symlink(name, link.c_str()) != 0) {
      error_ = "cannot link " + link;
      return;
    }
  }
  router_ = std::make_unique<RouterFixture>(sourceFile("examples/lab/QVL.INI") + "\n" + extraIni);
  for (const char *qvd : {"balance.qvd", "thermo.qvd", "valve.qvd"})
    router_->dir().write(qvd, sourceFile(std::string("examples/lab/") + qvd));
  router_->dir().write("modbus_unit.qvd", sourceFile("tests/web/lab/modbus_unit.qvd"));
  for (auto &[name, text] : files)
    router_->dir().write(name, text);

  tokenFile_ = dir_.file("config/qvl/web.token");
  // The engineer's token is made before qvlweb starts, so it is already in the token file when
  // qvlweb first reads it; on failure tokenFor has already put the command's error in error_,
  // which is prefixed here.
  token_ = tokenFor("engineer");
  if (token_.empty()) {
    error_ = "no engineer's token: " + error_;
    return;
  }
  std::string fifo = dir_.file("web.ready");
  mkfifo(fifo.c_str(), 0600);
  // Opening the FIFO for reading with O_NONBLOCK returns at once even though no writer has opened
  // it yet, so this must come before qvlweb is started.
  int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  std::vector<std::string> argv{buildPath("bin/qvlweb"), "--listen", "127.0.0.1:0"};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  web_ = std::make_unique<Process>(argv, fifo, dir_.file("web.log"),
                                   std::vector<std::string>{"QVL_ROUTER=" + router_->socket(),
                                                            "QVL_INI=" + router_->dir().file("QVL.INI"),
                                                            "XDG_CONFIG_HOME=" + dir_.file("config"),
                                                            "XDG_STATE_HOME=" + dir_.file("state")});
  // Clearing O_NONBLOCK makes the reads below wait for qvlweb's line instead of returning at once
  // with nothing.
  fcntl(fd, F_SETFL, 0);
  std::string line;
  char ch;
  // Reads one byte at a time until a newline or end of file, so nothing after the first line is
  // consumed.
  while (line.find('\n') == std::string::npos && read(fd, &ch, 1) == 1)
    line += ch;
  close(fd);
  // "qvlweb: serving http://127.0.0.1:PORT/" (https with TLS)
  auto colon = line.rfind(':');
  // The https prefix sets tls_; otherwise the http prefix is required, and either way there must
  // be a colon.
  tls_ = line.rfind("qvlweb: serving https://127.0.0.1:", 0) == 0;
  if ((!tls_ && line.rfind("qvlweb: serving http://127.0.0.1:", 0) != 0) || colon == std::string::npos) {
    error_ = "qvlweb did not start: " + line + dir_.read("web.log");
    return;
  }
  port_ = std::atoi(line.c_str() + colon + 1);
}

WebLab::~WebLab() {
  stopWeb();
  router_.reset();
  instruments_.reset();
  for (int fd : silentFds_)
    close(fd);
}

// Returns 0 when qvlweb never started or has already ended, so the destructor can call it after a
// failed construction.
int WebLab::stopWeb() { return web_ && web_->running() ? web_->stop(SIGTERM) : 0; }

std::string WebLab::tokenFor(const std::string &role) {
  // operator[] inserts an empty entry on first use, so an empty cached token means none has been
  // made yet (or an earlier try failed), and the command runs again.
  auto &token = roleTokens_[role];
  if (!token.empty())
    return token;
  std::string out, err;
  if (webTokenCommand({"add", "lab-" + role, role}, tokenFile_, out, err) != 0) {
    error_ = "qvlweb token add: " + err;
    return "";
  }
  // Trailing newlines and carriage returns are stripped so the token can be used as it stands.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
    out.pop_back();
  return token = out;
}

int webTokenCommand(const std::vector<std::string> &args, const std::string &tokenFile, std::string &out,
                    std::string &err) {
  std::vector<std::string> argv{buildPath("bin/qvlweb"), "token"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--token-file");
  argv.push_back(tokenFile);
  // QVL_INI is set to a path that does not exist, so the command does not depend on the caller's
  // QVL_INI.
  return run(argv, "", out, err, {"QVL_INI=/nonexistent/QVL.INI"});
}

} // namespace qvl::test
