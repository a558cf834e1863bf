// The device program's command line: the keyword QVLROUTE, the device number, and
// optionally TRACE, as the router passes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qvl::dev {

struct StartRequest {
  int message = 0; // 0, or the message that ends the start (4 or 5)
  int16_t device = 0;
  bool trace = false;
};

// Only the first 20 characters count. They must begin with QVLROUTE (any case); the
// device number is the decimal integer from the ninth character on (leading blanks
// skipped); TRACE in upper case anywhere among them turns trace mode on.
StartRequest parseCommandLine(std::string_view line);

// The window title: "QVL Device <n>", with " [Trace]" in trace mode.
std::string windowTitle(int16_t device, bool trace);

} // namespace qvl::dev
