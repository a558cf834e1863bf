// Real port I/O on x86 Linux: ioperm for the card's eight ports, then inb and outb.
// Needs root (CAP_SYS_RAWIO) and the card.
#pragma once

#include <memory>
#include <string>

#include "ieeedrv/port_io.h"

namespace qvl::gpib {

class X86PortIo final : public PortIo {
public:
  // Access to the eight ports at base; nullptr and an error text when the kernel refuses
  // or the machine is not x86.
  static std::unique_ptr<X86PortIo> open(uint16_t base, std::string &error);
  ~X86PortIo() override;
  X86PortIo(const X86PortIo &) = delete;
  X86PortIo &operator=(const X86PortIo &) = delete;

  uint8_t in(uint16_t port) override;
  void out(uint16_t port, uint8_t value) override;

private:
  X86PortIo(uint16_t base, bool low) : base_(base), low_(low) {}
  uint16_t base_;
  bool low_;
};

} // namespace qvl::gpib
