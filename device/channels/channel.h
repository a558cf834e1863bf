// Channels: numbers, the channel record and the attribute mask.
#pragma once

#include <cstdint>
#include <string>

namespace qvl::dev {

struct MonitorLink; // kept by the Monitor module type in the record's link field

// Channel number: module slot × 100 + index within the module.
constexpr uint16_t kNoChannel = 0xFFFF;
constexpr uint16_t kFree = 0xFFFF; // reservation of a free channel
constexpr size_t kUnitsMax = 12;

// Attribute mask bits.
namespace attr {
constexpr uint16_t D = 0x0001, I = 0x0002, R = 0x0004, T = 0x0008, F = 0x0010, O = 0x0020, S = 0x0040,
                   C = 0x0080, W = 0x0100, N = 0x1000, U = 0x2000, E = 0x4000, M = 0x8000;
constexpr uint16_t kAll = 0xFFFF;
} // namespace attr

struct ChannelRecord {
  MonitorLink *link = nullptr; // private to the module type
  uint16_t hold = 0;           // private to the module type (output hold count)
  uint16_t reservation = kFree;
  char E = '1';
  std::string U;
  char M = ' ';
  uint16_t permitted = 0;
  char D = ' ';
  char I = ' ';
  uint8_t R = 0;
  char T = ' ';
  float F = 0;
  float O = 0;
  float S = 0;
  int16_t C = -1;
  uint16_t W = 0;
  uint16_t alarmState = 0; // private to the module type

  bool reserved() const { return reservation != kFree; }
};

} // namespace qvl::dev
