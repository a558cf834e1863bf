// The port table: one entry per COM port shared by every module on it, with the
// port's receive window; and the engine's two ways of passing time.
#include <poll.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "device/serial/engine.h"

namespace qvl::dev::serial {

bool Waits::readable(int32_t handle, uint32_t ms) {
  int32_t rc = CommWaitReadable(handle, static_cast<int32_t>(std::min<uint32_t>(ms, INT32_MAX)));
  if (rc < 0)
    sleep(ms); // not a port we can wait on: the time still has to pass
  return rc > 0;
}

void Waits::sleep(uint32_t ms) { poll(nullptr, 0, static_cast<int>(std::min<uint32_t>(ms, INT32_MAX))); }

PortEntry &Engine::portOf(int m) {
  int32_t port = module(m).settings.port;
  return port >= 0 && port < kPortEntries ? ports_[static_cast<size_t>(port)] : outside_;
}

// Bytes go out only on an open port; on any other a write takes nothing.
bool Engine::writeBytes(int m, const uint8_t *bytes, uint32_t count) {
  PortEntry &port = portOf(m);
  uint32_t written = 0;
  if (writeNowhere_)
    written = count;
  else if (port.handle != 0 && count > 0)
    CommWrite(port.handle, bytes, count, &written);
  if (tap_ && count > 0)
    tap_->wrote(m, bytes, count, written);
  return written == count;
}

// Moves what waits on the port into the receive window. 0, 1105 (nothing waits) or 1106
// (line error, read failure, or the port is not open).
int32_t Engine::readPort(int m) {
  PortEntry &port = portOf(m);
  if (port.handle == 0 || port.buffer.size() < kReceiveBuffer)
    return result::kReplyFailed;
  CommStatus status{};
  if (CommState(port.handle, &status, nullptr) != 0)
    return result::kReplyFailed;
  uint32_t waiting = status.cbInQue;
  if (waiting == 0)
    return result::kNotNow;
  if (waiting > kReceiveWindow) {
    port.count = 0;
    waiting = kReceiveWindow;
  } else if (port.count + waiting > kReceiveWindow) {
    uint32_t drop = port.count + waiting - kReceiveWindow;
    std::memmove(port.buffer.data(), port.buffer.data() + drop, port.count - drop);
    port.count -= drop;
  }
  uint32_t got = 0;
  if (CommRead(port.handle, port.buffer.data() + port.count, waiting, &got) != 0)
    return result::kReplyFailed;
  if (tap_)
    tap_->received(m, port.buffer.data() + port.count, std::min(got, kReceiveWindow - port.count));
  port.count += std::min(got, kReceiveWindow - port.count);
  return result::kDone;
}

} // namespace qvl::dev::serial
