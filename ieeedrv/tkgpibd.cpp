// tkgpibd: the GPIB driver daemon. Initialises the card (or the simulated one) at start,
// then answers DeviceIoControl frames on its Unix socket until SIGTERM or SIGINT. Exit
// touches nothing on the card.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "ieeedrv/driver.h"
#include "ieeedrv/server.h"
#include "ieeedrv/sim_bus.h"
#include "ieeedrv/sim_tms9914.h"
#include "ieeedrv/x86_port_io.h"
#include "platform/event_loop.h"
#include "platform/log.h"
#include "platform/program_info.h"

namespace {

constexpr const char *kName = "tkgpibd";
constexpr const char *kDefaultSocket = "/run/qvl/tkgpib.sock";

void usage(FILE *to) {
  std::fprintf(to,
               "usage: tkgpibd [--socket PATH] [--io-base ADDR | --absent] [--group NAME] [--trace]\n"
               "  --socket PATH   Unix socket to serve (default $QVL_GPIB_DRIVER, else %s)\n"
               "  --io-base ADDR  drive the real card at this I/O base (e.g. 0x2A0; needs root)\n"
               "  --absent        simulate an empty card slot (every request answers 255)\n"
               "  --group NAME    let members of this group connect too (socket mode 0660)\n"
               "  --trace         one line per request on standard error\n"
               "  --ready-fd FD   write \"ready\" to this descriptor once the socket listens\n"
               "  --help          show this text and exit\n"
               "  --version       show the version and exit\n"
               "Without --io-base the card is simulated: a talker at 5, a listener at 9,\n"
               "nothing at 11, a hung listener at 12.\n"
               "Exit status: 0 stopped by SIGTERM or SIGINT; 1 the card or the socket cannot be\n"
               "set up; 2 usage error.\n",
               kDefaultSocket);
}

// The directory of the socket, made when missing (only its last level).
bool ensureDirectory(const std::string &socketPath, std::string &error) {
  // A path with no slash, or whose only slash is the first character, needs no directory. Only one
  // level is made: for the default path "/run/qvl" is made, which needs "/run" to exist; an
  // existing entry is accepted as it is.
  auto slash = socketPath.rfind('/');
  if (slash == std::string::npos || slash == 0)
    return true;
  std::string dir = socketPath.substr(0, slash);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    error = "cannot make " + dir + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  using namespace qvl::gpib;
  const char *env = std::getenv("QVL_GPIB_DRIVER");
  // An empty variable counts as unset.
  std::string socketPath = env && *env ? env : kDefaultSocket;
  std::optional<uint16_t> ioBase;
  bool absent = false;
  int readyFd = -1;
  ServerOptions serverOptions;

  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the next argument, advancing i so the loop skips it; a missing value exits with
    // status 2.
    auto value = [&]() -> const char * {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s: %s needs a value\n", kName, a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--socket") {
      socketPath = value();
    } else if (a == "--io-base") {
      const char *v = value();
      char *end = nullptr;
      // Base 0 lets strtoul read hexadecimal with 0x, octal with a leading 0, or decimal. The
      // limit keeps all eight ports in the 16-bit space: 0xFFF8 + 7 = 0xFFFF.
      unsigned long base = std::strtoul(v, &end, 0);
      if (!*v || *end || base > 0xFFF8) {
        std::fprintf(stderr, "%s: bad I/O base %s\n", kName, v);
        return 2;
      }
      ioBase = static_cast<uint16_t>(base);
    } else if (a == "--ready-fd") {
      const char *v = value();
      char *end = nullptr;
      long fd = std::strtol(v, &end, 10);
      if (!*v || *end || fd < 0 || fd > 65535) {
        std::fprintf(stderr, "%s: bad descriptor %s\n", kName, v);
        return 2;
      }
      readyFd = static_cast<int>(fd);
    } else if (a == "--trace") {
      serverOptions.trace = true;
    } else if (a == "--absent") {
      absent = true;
    } else if (a == "--group") {
      const char *name = value();
      // The group is resolved while parsing, so an unknown name is a usage error.
      group *g = ::getgrnam(name);
      if (!g) {
        std::fprintf(stderr, "%s: no group %s\n", kName, name);
        return 2;
      }
      serverOptions.group = g->gr_gid;
    } else if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--version") {
      // printVersion's return value becomes the exit status.
      return qvl::printVersion(kName);
    } else {
      usage(stderr);
      return 2;
    }
  }
  // A real card and a simulated empty slot exclude each other.
  if (ioBase && absent) {
    usage(stderr);
    return 2;
  }

  // The bus is declared before io so it is destroyed after the simulated chip that holds a
  // reference to it.
  SimBus bus;
  std::unique_ptr<PortIo> io;
  DriverOptions driverOptions;
  if (ioBase) {
    std::string error;
    io = X86PortIo::open(*ioBase, error);
    if (!io) {
      qvl::log::message(kName, error);
      return 1;
    }
    driverOptions.base = *ioBase;
  } else {
    populateStandardBus(bus);
    // The simulated chip sits at the driver's default base, and --absent makes every read of it
    // return 0xFF.
    io = std::make_unique<SimTms9914>(bus, driverOptions.base, !absent);
  }

  Driver driver(*io, driverOptions);
  driver.load();
  // An absent card is only logged; the daemon still listens and answers each request.
  if (driver.settings().hardwareAbsent)
    qvl::log::message(kName, "no card answers; every request will report the card absent");

  std::string error;
  if (!ensureDirectory(socketPath, error)) {
    qvl::log::message(kName, error);
    return 1;
  }
  serverOptions.socketPath = socketPath;
  Server server(driver, serverOptions);
  qvl::SignalDescriptor signals({SIGTERM, SIGINT});
  // With SIGPIPE ignored, writing to a client that already closed fails with an error instead of
  // ending the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  if (!server.listen(error)) {
    qvl::log::message(kName, error);
    return 1;
  }
  // The readiness line is written only after listen succeeded, so whoever waits on it can connect
  // at once; closing the descriptor gives that reader end of file.
  if (readyFd >= 0) {
    static const char ready[] = "ready\n";
    (void)!::write(readyFd, ready, sizeof ready - 1);
    ::close(readyFd);
  }
  bool stop = false;
  // The flag is set from inside the loop and checked only between iterations, so the iteration
  // that read the signal finishes first.
  server.loop().watch(signals.fd(), POLLIN, [&](short) {
    if (signals.next() != 0)
      stop = true;
  });
  // One iteration: wait for a client, a request or a signal; serve each ready descriptor
  // in order; every request runs to completion before the next is read.
  while (!stop)
    server.runOnce(-1);
  // Returning runs the destructors of the server, the signal descriptor, the driver and the port
  // access in reverse order of declaration.
  return 0;
}
