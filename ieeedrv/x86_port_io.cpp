/*
 * Gives PortIo byte access to a card's ports on x86 Linux. open first gets the kernel's
 * permission: ioperm for just the card's ports when they all lie below 0x400, else iopl(3) for the
 * whole port space. It builds an object only after that succeeds, and low_ records which grant was
 * made. On other machines open always fails, in returns 0xFF and out does nothing.
 */
#include "ieeedrv/x86_port_io.h"

#include <cerrno>
#include <cstring>

#include "ieeedrv/tms9914.h"

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define QVL_HAVE_PORT_IO 1
#endif

namespace qvl::gpib {

std::unique_ptr<X86PortIo> X86PortIo::open(uint16_t base, std::string &error) {
#ifdef QVL_HAVE_PORT_IO
  // ioperm reaches the first 1024 ports only; above them the whole port space is opened.
  bool low = base + tms9914::kPortCount <= 0x400;
  if ((low ? ::ioperm(base, tms9914::kPortCount, 1) : ::iopl(3)) != 0) {
    error = std::string("no access to the card's ports: ") + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<X86PortIo>(new X86PortIo(base, low));
#else
  (void)base;
  error = "port I/O needs an x86 machine";
  return nullptr;
#endif
}

X86PortIo::~X86PortIo() {
#ifdef QVL_HAVE_PORT_IO
  // Drops the same kind of grant that open obtained, as recorded in low_.
  if (low_)
    ::ioperm(base_, tms9914::kPortCount, 0);
  else
    ::iopl(0);
#endif
}

uint8_t X86PortIo::in(uint16_t port) {
#ifdef QVL_HAVE_PORT_IO
  return ::inb(port);
#else
  (void)port;
  return 0xFF;
#endif
}

void X86PortIo::out(uint16_t port, uint8_t value) {
#ifdef QVL_HAVE_PORT_IO
  ::outb(value, port);
#else
  (void)port;
  (void)value;
#endif
}

} // namespace qvl::gpib
