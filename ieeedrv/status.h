// The driver's status codes: in every reply, and status byte 1 of the next status read.
#pragma once

#include <cstdint>
#include <string_view>

namespace qvl::gpib {

enum GpibStatus : uint16_t {
  kStatusDone = 0,
  kStatusAboveSpecial = 1,   // a command byte above 0x93
  kStatusNoEosChar = 2,      // 0x84 at the end of the command bytes
  kStatusNoFactor = 3,       // 0x87 at the end of the command bytes
  kStatusNoListener = 4,     // the chip reported an error: nobody took the byte
  kStatusEnd = 5,            // read data ended on a byte received with EOI
  kStatusEos = 6,            // read data ended on the EOS character
  kStatusReadTimeout = 7,
  kStatusSendTimeout = 9,    // a byte was not accepted within the poll budget
  kStatusRoleRefused = 11,   // vendor library only: the bus did not take the new role
  kStatusNoStatus = 12,      // library only: the driver gave no status
  kStatusUnsupported = 14,   // special command byte not supported
  kStatusUnknownOperation = 15,
  kStatusOutputTooSmall = 16,
  kStatusShortRequest = 17,  // the request is shorter than its header or its count
  kStatusCardAbsent = 255,
};

std::string_view statusText(uint16_t status);

} // namespace qvl::gpib
