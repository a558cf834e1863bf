/*
 * Checks that a router answers by opening and closing a libqvlroute handle while holding the
 * library gate's lock.
 */
#include "client/connection.h"

#include <mutex>

#include "client/library_gate.h"
#include "qvl/qvlroute.h"

namespace qvl::client {

Status Connection::reachable() const {
  std::unique_lock lock(libraryGate());
  uint16_t handle = 0;
  int16_t rc = OpenQVLInterface(&handle);
  if (rc == 0)
    CloseQVLInterface(handle);
  return Status::router(rc);
}

} // namespace qvl::client
