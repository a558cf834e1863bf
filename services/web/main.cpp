// qvlweb: the dashboard of the devices in QVL.INI. See usageText() and docs/web.md.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/program_info.h"
#include "qvl/qvlroute.h"
#include "services/web/access.h"
#include "services/web/server.h"
#include "services/web/settings.h"
#include "services/web/token_command.h"

namespace {

std::string readFile(const std::string &path) {
  std::string text;
  if (FILE *f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
      text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

} // namespace

int main(int argc, char **argv) {
  using namespace qvl::web;
  std::vector<std::string> args(argv + 1, argv + argc);
  Settings settings;
  std::string error;
  char ini[260] = "";
  if (!args.empty() && args[0] == "token") {
    // The token file of QVL.INI's [Web] section, unless --token-file names another.
    GetQVLINIPath(ini, sizeof ini);
    applyIni(settings, readFile(ini), error);
    fillDefaults(settings, argv[0]);
    return tokenCommand(std::vector<std::string>(args.begin() + 1, args.end()), settings.tokenFile, stdout, stderr);
  }
  // First the options that say where QVL.INI is, then its [Web] section, then the rest
  // of the command line over it.
  switch (parseArguments(settings, args, true, error)) {
  case ParseResult::Help: std::fputs(usageText(), stdout); return 0;
  case ParseResult::Version: return qvl::printVersion("qvlweb");
  case ParseResult::Error: std::fprintf(stderr, "qvlweb: %s\n%s", error.c_str(), usageText()); return 2;
  case ParseResult::Run: break;
  }
  GetQVLINIPath(ini, sizeof ini);
  if (!applyIni(settings, readFile(ini), error))
    std::fprintf(stderr, "qvlweb: %s: %s (ignored)\n", ini, error.c_str());
  if (parseArguments(settings, args, false, error) != ParseResult::Run) {
    std::fprintf(stderr, "qvlweb: %s\n%s", error.c_str(), usageText());
    return 2;
  }
  fillDefaults(settings, argv[0]);
  if (!checkLimits(settings, error)) {
    std::fprintf(stderr, "qvlweb: %s\n", error.c_str());
    return 2;
  }
  // Every connection is a descriptor: the soft limit is raised as far as allowed, and
  // MaxConnections kept below it with room for the database, the router and the files.
  constexpr size_t kOtherDescriptors = 64;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur != RLIM_INFINITY && settings.maxConnections + kOtherDescriptors > files.rlim_cur) {
      size_t fit = files.rlim_cur > kOtherDescriptors * 2 ? files.rlim_cur - kOtherDescriptors : kOtherDescriptors;
      std::fprintf(stderr, "qvlweb: warning: %zu descriptors allowed; MaxConnections lowered to %zu\n",
                   static_cast<size_t>(files.rlim_cur), fit);
      settings.maxConnections = fit;
      if (!checkLimits(settings, error)) {
        std::fprintf(stderr, "qvlweb: %s\n", error.c_str());
        return 2;
      }
    }
  }
  std::vector<std::string> warnings;
  if (!checkListening(settings, error, warnings)) {
    std::fprintf(stderr, "qvlweb: %s\n", error.c_str());
    return 2;
  }
  for (auto &w : warnings)
    std::fprintf(stderr, "qvlweb: warning: %s\n", w.c_str());
  if (!std::filesystem::exists(std::filesystem::path(settings.pageDir) / "index.html"))
    std::fprintf(stderr, "qvlweb: warning: no page in %s (--page); the API serves on\n", settings.pageDir.c_str());
  auto access = std::make_shared<Access>(settings.tokenFile, *settings.readers);
  bool created = false;
  if (!access->load(error, created)) {
    std::fprintf(stderr, "qvlweb: %s\n", error.c_str());
    return 1;
  }
  if (created)
    std::fprintf(stderr,
                 "qvlweb: made the token file %s, with no token yet; make one with\n"
                 "  qvlweb token add NAME ROLE   (ROLE: viewer, operator or engineer)\n",
                 settings.tokenFile.c_str());

  // Signals are taken by one thread of their own, so every other thread runs without them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  WebServer server(settings, access, ini);
  if (!server.useTls(error)) {
    std::fprintf(stderr, "qvlweb: %s\n", error.c_str());
    return 1;
  }
  int port = server.bind();
  if (port < 0) {
    std::fprintf(stderr, "qvlweb: cannot listen on %s:%d\n", settings.host.c_str(), settings.port);
    return 1;
  }
  std::string shown = settings.host.find(':') != std::string::npos ? "[" + settings.host + "]" : settings.host;
  std::fprintf(stderr, "qvlweb: tokens in %s (send one as Authorization: Bearer TOKEN); reads %s\n",
               settings.tokenFile.c_str(), *settings.readers == Readers::kOpen ? "open" : "need a token");
  std::printf("qvlweb: serving %s://%s:%d/\n", settings.tlsCert.empty() ? "http" : "https", shown.c_str(), port);
  std::fflush(stdout);

  std::thread signals([&] {
    int got = 0;
    sigwait(&stopSignals, &got);
    server.stop();
  });
  bool ok = server.serve();
  pthread_kill(signals.native_handle(), SIGTERM); // ends the wait when serve ended on its own
  signals.join();
  return ok ? 0 : 1;
}
