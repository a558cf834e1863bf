// Channels: numbers, the channel record and the attribute mask.
#pragma once

#include <cstdint>
#include <string>

namespace qvl::dev {

// Channel number: module slot × 100 + index within the module.
constexpr uint16_t kNoChannel = 0xFFFF;
constexpr uint16_t kFree = 0xFFFF; // reservation of a free channel
constexpr size_t kUnitsMax = 12;

// Mode letters (attribute M) that the device itself knows. A module type may accept
// letters of its own, so the record keeps the letter as it is.
enum ChannelMode : char {
  kModeAnalogue = 'A',
  kModeDigital = 'D',
  kModeMacro = 'M',
  kModeMonitor = 'Z',
};

// Attribute mask bits.
namespace attr {
constexpr uint16_t D = 0x0001, I = 0x0002, R = 0x0004, T = 0x0008, F = 0x0010, O = 0x0020, S = 0x0040,
                   C = 0x0080, W = 0x0100, N = 0x1000, U = 0x2000, E = 0x4000, M = 0x8000;
constexpr uint16_t kAll = 0xFFFF;
} // namespace attr

// The attributes of one channel. The module type of the channel decides what the
// letters it permits mean; the names follow the types that use them. Each field's
// attribute letter is given for DEFINE and SHOW.
struct ChannelRecord {
  void *typeState = nullptr;   // the module type's own state of the channel
  uint16_t reservation = kFree;
  char enabled = '1';          // E: '1' enabled, '0' disabled
  std::string units;           // U
  char mode = ' ';             // M: the mode letter (ChannelMode)
  uint16_t permitted = 0;      // the attribute mask bits the type allows
  char sense = ' ';            // D: the drive sense of a monitor's output
  char extraLetter = ' ';      // I: no type of this device gives it a meaning
  uint8_t rate = 0;            // R: a monitor's scan divider, a digital channel's bits
  char kind = ' ';             // T: a monitor's kind of control
  float extraNumber = 0;       // F: no type of this device gives it a meaning
  float offset = 0;            // O: a serial value's offset, a monitor's reset level
  float scale = 0;             // S: a serial value's scale, a monitor's set point
  int16_t inputChannel = -1;   // C: the channel a monitor watches, -1 for none
  uint16_t output = 0;         // W: a number, or the channel a monitor drives

  bool reserved() const { return reservation != kFree; }
};

} // namespace qvl::dev
