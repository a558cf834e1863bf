/*
 * Reads the tty's termios2 with TCGETS2 and returns its c_ospeed, or 0 when the ioctl fails.
 */
#include "tests/comm/line_speed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace qvl::comm::test {

uint32_t outputBaud(int fd) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return 0;
  return t.c_ospeed;
}

} // namespace qvl::comm::test
