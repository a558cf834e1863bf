/*
 * Turns the router's command line into a StartRequest and builds the title the device shows in its
 * messages.
 */
#include "device/host/command_line.h"

#include <cctype>
#include <cstdlib>

#include "device/interp/messages.h"
#include "platform/ini.h"

namespace qvl::dev {

StartRequest parseCommandLine(std::string_view line) {
  StartRequest request;
  std::string head(line.substr(0, 20));
  // Fewer than eight characters, or a missing keyword, ends the start with
  // kMsgLoadedAutomatically.
  if (head.size() < 8 || !equalsNoCase(head.substr(0, 8), "QVLROUTE")) {
    request.message = kMsgLoadedAutomatically;
    return request;
  }
  const char *rest = head.c_str() + 8;
  char *end = nullptr;
  // strtol skips leading blanks, so "QVLROUTE 7 TRACE" gives device 7. With no digits, end stays
  // at rest and the start ends with kMsgNoDeviceNumber.
  long number = std::strtol(rest, &end, 10);
  if (end == rest) {
    request.message = kMsgNoDeviceNumber;
    return request;
  }
  request.device = static_cast<int16_t>(number);
  request.trace = head.find("TRACE") != std::string::npos;
  return request;
}

std::string windowTitle(int16_t device, bool trace) {
  return "QVL Device " + std::to_string(device) + (trace ? " [Trace]" : "");
}

} // namespace qvl::dev
