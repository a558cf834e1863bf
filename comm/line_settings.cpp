/*
 * Fills a termios2 from CommSettings. applyLineSettings checks the settings with refusedSetting
 * before touching any field, then clears the flags for raw mode and sets handshake, character
 * size, parity, stop bits and rate. The rate is stored two ways: as a standard B code in c_cflag
 * when one matches, and as numbers in c_ispeed and c_ospeed. BOTHER lets the driver take the exact
 * number for rates that are not in the table.
 */
#include "comm/line_settings.h"

#include <asm/termbits.h>
#include <cerrno>

namespace qvl::comm {
namespace {

struct StandardRate {
  int baud;
  speed_t code;
};

constexpr StandardRate kRates[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// Linear search of the table: 9600 gives B9600, while 14400 has no entry and gives BOTHER.
speed_t rateCode(int baud) {
  for (const auto &r : kRates)
    if (r.baud == baud) return r.code;
  return BOTHER;
}

} // namespace

int applyLineSettings(termios2 &t, const CommSettings &s) {
  if (refusedSetting(s) != RefusedSetting::kNone) return EINVAL;
  const int bits = s.bits & 0xFF;
  const int parity = s.parity & 0xFF;

  // Raw: no input or output processing, no echo, no signals; breaks and parity errors
  // are counted by the driver but do not insert bytes into the data.
  t.c_iflag &= ~(BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY |
                 INPCK | IGNPAR | IUCLC | IMAXBEL);
  t.c_iflag |= IGNBRK;
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  // CBAUD << IBSHIFT clears the input-rate code as well, because both halves are set again from
  // the same code further down.
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= CREAD | CLOCAL;
  // A read returns at once with whatever has arrived.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  t.c_cc[VSTART] = 0x11;
  t.c_cc[VSTOP] = 0x13;

  // Handshake 1 is software flow control with the VSTART and VSTOP bytes set just above, and 2 is
  // RTS/CTS; any other value leaves both off.
  if (s.handshake == 1) {
    t.c_iflag |= IXON | IXOFF;
  } else if (s.handshake == 2) {
    t.c_cflag |= CRTSCTS;
  }

  static constexpr tcflag_t kSize[] = {CS5, CS6, CS7, CS8};
  // Bits were already checked to be 5 to 8, so the index is 0 to 3; 8 selects CS8.
  t.c_cflag |= kSize[bits - 5];
  switch (parity) {
  case 1: t.c_cflag |= PARENB | PARODD; break;
  case 2: t.c_cflag |= PARENB; break;
  case 3: t.c_cflag |= PARENB | CMSPAR | PARODD; break; // mark
  case 4: t.c_cflag |= PARENB | CMSPAR; break;          // space
  default: break;
  }
  // Any value other than 1, including 0, selects two stop bits.
  if (s.stopbits != 1) t.c_cflag |= CSTOPB;

  const speed_t code = rateCode(s.baud);
  t.c_cflag |= code | (code << IBSHIFT);
  t.c_ispeed = static_cast<speed_t>(s.baud);
  t.c_ospeed = static_cast<speed_t>(s.baud);
  return 0;
}

} // namespace qvl::comm
