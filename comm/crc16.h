// CRC-16 over the reflected polynomial 0xA001 (0x8005 bit-reversed), no final XOR:
// started at 0xFFFF it is CRC-16/MODBUS, at 0 CRC-16/ARC.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvl::comm {

uint16_t crc16(uint16_t crc, const uint8_t *bytes, size_t count);

} // namespace qvl::comm
