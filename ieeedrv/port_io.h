// The card's eight I/O ports are reached only through this interface: real x86 port I/O
// on a machine with the card, or the simulated controller chip in tests and demos.
#pragma once

#include <cstdint>

namespace qvl::gpib {

class PortIo {
public:
  virtual ~PortIo() = default;
  // One byte from the port; a port nothing answers on reads 0xFF, as on the ISA bus.
  virtual uint8_t in(uint16_t port) = 0;
  virtual void out(uint16_t port, uint8_t value) = 0;
};

} // namespace qvl::gpib
