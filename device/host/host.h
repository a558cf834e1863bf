// The device program's host: start-up from the router's command line, registration,
// the main loop that interleaves router messages with the background pass, the command
// cycle, trace output and the close of the device.
#pragma once

#include <cstdint>
#include <string>

#include "device/device.h"
#include "device/host/command_line.h"

namespace qvl::dev {

class Host {
public:
  Host(Device &device, const StartRequest &request);

  // Device initialisation: interpreter, device prefix, module list from the
  // configuration file, module types and channels. false when the device cannot run
  // (its message has been shown).
  bool initialise(const std::string &iniPath);

  // Registers with the router and runs the main loop until the device is closed;
  // returns the exit code.
  int run();

  // One command as the router hands it over: fetch, trace, execute, reply, ack.
  void commandCycle(uint16_t flags, uint32_t token);

  const std::string &title() const { return title_; }

private:
  // One background pass, never inside another.
  void background();
  void close();

  Device &device_;
  bool trace_;
  std::string title_;
  bool polledWaiting_ = false;
  bool backgroundBusy_ = false;
  bool running_ = true;
};

// Reads the module list of a device ("Module<slot>" keys of section "Device<n>").
void readModuleList(Device &device, const std::string &iniPath);

} // namespace qvl::dev
