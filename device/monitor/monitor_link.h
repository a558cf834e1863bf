// The device-wide state of the Monitor module: the monitor list (one link per enabled
// monitor channel that has an input), the scan cursor, and the PID loop slots.
#pragma once

#include <array>
#include <cstdint>

#include "device/channels/channel.h"
#include "device/channels/channel_table.h"
#include "device/channels/module_type.h"

namespace qvl::dev {

constexpr int kLoopSlots = 16;

// What a link of kind H, L or O shows.
enum class AlarmState : uint8_t {
  kNone,        // a link of kind P
  kClear,       // H or L, not tripped
  kHighTripped,
  kLowTripped,
  kOn,          // O, switched on
  kOff,         // O, switched off
};

struct MonitorLink {
  MonitorLink *next = nullptr;
  ChannelRecord *record = nullptr; // the monitor channel's record in the channel table
  int16_t channel = 0;             // the monitor channel
  int16_t input = 0;               // the watched channel
  uint16_t output = kNoChannel;    // the driven channel; kNoChannel when none
  bool inverted = false;           // the output is driven "0" for on and "1" for off
  int8_t countdown = 0;            // scan visits left before the next evaluation
  AlarmState alarm = AlarmState::kNone; // kinds H, L and O
  uint8_t loopSlot = 0;                 // kind P
  // The last evaluation raised the alarm (or switched O on) and drove the output; a
  // write of "1" latches the alarm state without raising it.
  bool raised = false;
  // The link counts in its output's hold count. Kept apart from raised: a hold that the
  // output refused was never counted, so it must not be given back.
  bool holding = false;
};

struct LoopSlot {
  uint16_t owner = kNoChannel;
  bool initialised = false;
  float gain = 0;
  float integralTime = 99999.9f;
  float derivativeTime = 0;
  float inputScale = 1;  // percent per input unit
  float outputLow = 0;   // output units
  float outputStep = 1;  // output units per percent
  float bias = 50;       // percent
  float previousError = 0;
  float integral = 0;
  uint32_t lastTime = 0;
  bool stepped = false;  // a step has run since the start (any millisecond count is a valid time)
  float lastOutput = 0;  // output units, of the last step
};

// Channel numbers run below this bound.
constexpr uint16_t kChannelNumbers = kModuleSlots * 100;

class MonitorState final : public TypeState {
public:
  MonitorState() = default;
  MonitorState(const MonitorState &) = delete;
  MonitorState &operator=(const MonitorState &) = delete;
  ~MonitorState() override { clear(); }

  bool busy() const override { return head != nullptr; }

  // Frees every link and every loop slot (the channels are being thrown away too).
  void clear() {
    while (head != nullptr) {
      MonitorLink *next = head->next;
      delete head;
      head = next;
    }
    cursor = nullptr;
    loops = {};
    watchers_ = {};
    holds_ = {};
  }

  // The first link that watches a channel, or null (the links of one input follow each
  // other in the list).
  MonitorLink *firstWatcher(uint16_t channel) const { return channel < kChannelNumbers ? watchers_[channel] : nullptr; }
  void setFirstWatcher(uint16_t channel, MonitorLink *link) {
    if (channel < kChannelNumbers)
      watchers_[channel] = link;
  }
  // How many links hold a channel as their output.
  uint16_t holds(uint16_t channel) const { return channel < kChannelNumbers ? holds_[channel] : 0; }
  void setHolds(uint16_t channel, uint16_t count) {
    if (channel < kChannelNumbers)
      holds_[channel] = count;
  }
  // The channels of a slot were made anew: none is watched or held.
  void forgetSlot(int slot) {
    for (int i = 0; i < 100; ++i) {
      watchers_[static_cast<size_t>(slot * 100 + i)] = nullptr;
      holds_[static_cast<size_t>(slot * 100 + i)] = 0;
    }
  }

  MonitorLink *head = nullptr;
  MonitorLink *cursor = nullptr; // the link the scan visits next
  std::array<LoopSlot, kLoopSlots> loops{};

private:
  std::array<MonitorLink *, kChannelNumbers> watchers_{};
  std::array<uint16_t, kChannelNumbers> holds_{};
};

class ChannelDevice;

// The device's monitor state, made when first asked for; the const form gives an empty
// state when there is none yet.
MonitorState &monitorState(ChannelDevice &device);
const MonitorState &monitorState(const ChannelDevice &device);

// The link of a monitor channel, kept in its record's type state; null when it has none.
inline MonitorLink *ownLink(const ChannelRecord &record) { return static_cast<MonitorLink *>(record.typeState); }

} // namespace qvl::dev
