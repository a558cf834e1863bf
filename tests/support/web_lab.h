// The example lab (examples/lab: instruments, router, device 3) with qvlweb in front of
// it on a port of its choosing, for the dashboard's tests and benchmarks.
//
// Tokens are made by the real program (qvlweb token add) in the lab's token file.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/instruments.h"
#include "tests/support/process.h"

namespace qvl::test {

class WebLab {
public:
  // extraIni is appended to the lab's QVL.INI and extraSim to its instruments; files
  // (name, text) go beside QVL.INI; extraArgs go to qvlweb. Each of silentPorts (COMn)
  // is a pseudo-terminal whose far end the lab holds open and never answers, as an
  // instrument that is plugged in but silent.
  explicit WebLab(const std::vector<std::string> &extraArgs = {}, const std::string &extraIni = "",
                  const std::string &extraSim = "",
                  const std::vector<std::pair<std::string, std::string>> &files = {},
                  const std::vector<int> &silentPorts = {});
  ~WebLab();
  WebLab(const WebLab &) = delete;
  WebLab &operator=(const WebLab &) = delete;

  // false, with what went wrong in error(), when a part did not come up.
  bool ready() const { return port_ > 0; }
  const std::string &error() const { return error_; }
  int port() const { return port_; }
  // http://127.0.0.1:PORT/, or https:// when qvlweb serves TLS (--tls-cert).
  std::string url() const { return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_) + "/"; }
  bool tls() const { return tls_; }
  // An engineer's token ("lab-engineer"), made with `qvlweb token add` before qvlweb
  // started.
  std::string token() const { return token_; }
  // A token of the role ("viewer", "operator", "engineer"), made with `qvlweb token add`
  // on its first call (the running qvlweb sees it at once); "" when it could not be made.
  std::string tokenFor(const std::string &role);
  const std::string &tokenFile() const { return tokenFile_; }
  const RouterFixture &router() const { return *router_; }
  const ScratchDir &dir() const { return dir_; }
  std::string webLog() const { return dir_.read("web.log"); }
  // Stops qvlweb with SIGTERM; the wait status.
  int stopWeb();

private:
  ScratchDir dir_;
  std::unique_ptr<Instruments> instruments_;
  std::vector<int> silentFds_; // the far ends of silentPorts, held open
  std::unique_ptr<RouterFixture> router_;
  std::unique_ptr<Process> web_;
  std::string tokenFile_;
  std::string token_;
  std::map<std::string, std::string> roleTokens_;
  std::string error_;
  int port_ = -1;
  bool tls_ = false;
};

// A path in the source tree (QVL_SOURCE_DIR, else the tree this was built from), and
// the text of a file there.
std::string sourcePath(const std::string &relative);
std::string sourceFile(const std::string &relative);

// Runs `qvlweb token ARGS... --token-file FILE`; the exit code, its standard output and
// error.
int webTokenCommand(const std::vector<std::string> &args, const std::string &tokenFile, std::string &out,
                    std::string &err);

} // namespace qvl::test
