// A client's way to the router, as libqvlroute resolves it (QVL_ROUTER, else the per-user
// default; links to devices unless QVL_ROUTE_LINKS=0), and the device sessions made on it.
//
//   qvl::client::Connection router;
//   qvl::client::Device thermo = router.device(3);
//   auto values = thermo.read({"Temp1", "30100-30104"});
//
// A session is used by one thread at a time. Each has its own libqvlroute handle, so
// sessions of different devices run on different threads without waiting for each other.
#pragma once

#include <cstdint>

#include "client/device.h"
#include "client/options.h"
#include "client/status.h"

namespace qvl::client {

class Connection {
public:
  explicit Connection(Options options = {}) : options_(options) {}
  // A new session with device number (0 to 32767). Nothing is sent until it is used.
  Device device(int16_t number) const { return Device(number, options_); }
  // Whether a router answers: opens a handle and closes it again.
  Status reachable() const;
  const Options &options() const { return options_; }

private:
  Options options_;
};

} // namespace qvl::client
