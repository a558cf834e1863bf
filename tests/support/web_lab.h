// The example lab (examples/lab: instruments, router, device 3) with qvlweb in front of
// it on a port of its choosing, for the dashboard's tests and benchmarks.
#pragma once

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
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string token() const;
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
  std::string error_;
  int port_ = -1;
};

// A path in the source tree (QVL_SOURCE_DIR, else the tree this was built from), and
// the text of a file there.
std::string sourcePath(const std::string &relative);
std::string sourceFile(const std::string &relative);

} // namespace qvl::test
