#include "device/host/serqvl_main.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "device/device.h"
#include "device/host/about.h"
#include "device/host/host.h"
#include "device/interp/messages.h"
#include "device/monitor/monitor.h"
#include "qvl/qvlroute.h"

namespace qvl::dev {

int serqvlMain(int argc, char **argv, std::vector<ModuleType> extraBuiltIns) {
  if (argc == 2 && std::strcmp(argv[1], "--about") == 0) {
    std::fputs(aboutText().c_str(), stdout);
    return 0;
  }
  // The router's command line, as one text: the arguments joined by single blanks.
  std::string line;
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
  device.builtInTypes.push_back(monitorType());
  for (ModuleType &t : extraBuiltIns)
    device.builtInTypes.push_back(std::move(t));
  Host host(device, request);
  char ini[260];
  GetQVLINIPath(ini, sizeof ini);
  if (!host.initialise(ini))
    return 0;
  return host.run();
}

} // namespace qvl::dev
