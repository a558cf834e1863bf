#include "comm/crc16.h"

#include <array>

namespace qvl::comm {
namespace {

// Slicing by eight: table k advances a byte through k further zero bytes, so eight
// bytes cost eight independent lookups instead of a chain of eight. Table 0 is the
// byte-at-a-time table: crc = T0[(crc ^ b) & 0xFF] ^ (crc >> 8).
using Tables = std::array<std::array<uint16_t, 256>, 8>;

constexpr Tables makeTables() {
  Tables t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
    t[0][i] = c;
  }
  for (size_t k = 1; k < 8; ++k)
    for (unsigned i = 0; i < 256; ++i)
      t[k][i] = static_cast<uint16_t>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF]);
  return t;
}

constexpr Tables kTables = makeTables();
static_assert(kTables[0][1] == 0xC0C1 && kTables[0][255] == 0x4040);

} // namespace

uint16_t crc16(uint16_t crc, const uint8_t *p, size_t count) {
  const auto &t = kTables;
  while (count >= 8) {
    crc = static_cast<uint16_t>(t[7][(p[0] ^ crc) & 0xFF] ^ t[6][(p[1] ^ (crc >> 8)) & 0xFF] ^
                                t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^
                                t[0][p[7]]);
    p += 8;
    count -= 8;
  }
  while (count-- > 0) crc = static_cast<uint16_t>(t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8));
  return crc;
}

} // namespace qvl::comm
