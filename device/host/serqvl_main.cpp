/*
 * Entry of the device program. When answerInfoRequest returns a code, that code is the exit
 * status; --about prints the about text. Otherwise the arguments are rejoined into the router's
 * command line and parsed into a start request. A request that carries a message shows it and
 * ends. Otherwise a Device gets its built-in types, and a Host initialises it from the
 * configuration file path and runs until it is closed. Every early end returns 0, so only the
 * shown message tells the reason.
 */
#include "device/host/serqvl_main.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "device/channels/channel_device.h"
#include "device/device.h"
#include "device/host/about.h"
#include "device/host/host.h"
#include "device/interp/messages.h"
#include "device/monitor/monitor.h"
#include "platform/program_info.h"
#include "qvl/qvlroute.h"

namespace qvl::dev {

namespace {
constexpr const char *kHelp =
    "usage: serqvl QVLROUTE DEVICE [TRACE]\n"
    "       serqvl --about\n"
    "The QVL device program. The router starts it for device DEVICE on the first command\n"
    "for that device; it reads its module slots from QVL.INI ($QVL_INI, from the router)\n"
    "and answers commands until the router closes it, SIGTERM, SIGINT or SIGHUP.\n"
    "\n"
    "  QVLROUTE DEVICE  register with the router as device DEVICE\n"
    "  TRACE            write a trace line for each command and reply on standard error\n"
    "  --about          show the command set, version and handlers\n"
    "  --help           show this text and exit\n"
    "  --version        show the version and exit\n"
    "\n"
    "Exit status: 0, also when it shows a message and ends (started by hand, no device\n"
    "number, refused by the router); the message names the reason.\n";
} // namespace

int serqvlMain(int argc, char **argv, std::vector<ModuleType> extraBuiltIns) {
  if (auto rc = answerInfoRequest(argc, argv, "serqvl", kHelp))
    return *rc;
  if (argc == 2 && std::strcmp(argv[1], "--about") == 0) {
    std::fputs(aboutText().c_str(), stdout);
    return 0;
  }
  // The router's command line, as one text: the arguments joined by single blanks.
  std::string line;
  // The program name is left out. For argv {serqvl, QVLROUTE, 3, TRACE} the line is "QVLROUTE 3
  // TRACE", the same text the parser would get as one command line.
  for (int i = 1; i < argc; ++i) {
    if (i > 1)
      line += ' ';
    line += argv[i];
  }
  StartRequest request = parseCommandLine(line);
  if (request.message != 0) {
    showMessage("QVL Device", request.message);
    return 0;
  }
  Device device;
  // The monitor type is pushed before the extra types, so it precedes them in builtInTypes. The
  // extras are moved out of the by-value parameter.
  device.builtInTypes.push_back(monitorType());
  for (ModuleType &t : extraBuiltIns)
    device.builtInTypes.push_back(std::move(t));
  Host host(device, request);
  // The path is written into a 260-character buffer whose size is passed along, then handed to
  // initialise as a string.
  char ini[260];
  GetQVLINIPath(ini, sizeof ini);
  if (!host.initialise(ini))
    return 0;
  return host.run();
}

} // namespace qvl::dev
