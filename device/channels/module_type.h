// Module types: a name, a channel count, a type code, six operations on channels and
// two hooks on the whole device. The
// interpreter knows nothing of hardware: everything a channel does is delegated to the
// module type of its slot. An operation may be absent (a null pointer), and absence has
// meaning, given with each slot below. Every operation returns a 16-bit outcome code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "device/channels/channel.h"

namespace qvl::dev {

class ChannelDevice;
struct ModuleType;

// A control request. Fields a request does not use are 0 / null.
struct ControlRequest {
  int16_t code = 0;        // kZeroAuto … kEvaluate below
  int16_t count = 0;       // ESCAPE: number of data words; otherwise request-specific
  int16_t size = 0;        // room of the reply (ESCAPE: 100)
  int16_t extra1 = 0;      // request-specific
  int16_t extra2 = 0;      // request-specific
  const char *text = nullptr;   // ESCAPE: function word and data words
  const float *value = nullptr; // evaluate: the value just read
  std::string *reply = nullptr; // where a reply text is written, or null
  uint32_t streamCount = 0;     // block stream: the number of values asked for
};

namespace request {
constexpr int16_t kZeroAuto = 1, kZeroShow = 2, kZeroDefine = 3, kTrigger = 4, kReset = 6, kService = 7,
                  kEscape = 8, kEvaluate = 9, kStream = 10;
}

// Read codes besides the position within a range.
namespace readcode {
constexpr uint16_t kUpperLimit = 11000, kLowerLimit = 11001, kEvaluateOnly = 11002;
}

// What a read operation gives back: the value as text, and the number behind it when
// the type formatted one (the text of a small number is rounded, the number is not).
struct ReadValue {
  std::string text;
  std::optional<double> number;
  // Only the number is wanted: a read that formats a number may leave the text as it is.
  bool numberOnly = false;

  // Keeps the number and, unless only the number is wanted, its text (formatNumber).
  void setNumber(double value);
};

struct ModuleOps {
  // Initialises one channel: reservation free, permitted mask, every attribute at its
  // default. Called once per channel after its type state is cleared; for a type
  // with no channels once with the module's first channel number and a null record.
  // Required for types with channels.
  int16_t (*create)(ChannelDevice &, const ModuleType &, uint16_t channel, ChannelRecord *record) = nullptr;
  // Appends the channel's description text. Required for types with channels.
  int16_t (*describe)(ChannelDevice &, const ModuleType &, uint16_t channel, std::string &text) = nullptr;
  // Puts every attribute whose bit is set in mask to its default and checks the others
  // (a 200-range code when one is not accepted). May rebuild links private to the type.
  // Required for types with channels.
  int16_t (*configure)(ChannelDevice &, const ModuleType &, uint16_t channel, ChannelRecord &record,
                       uint16_t mask) = nullptr;
  // Gives the value (its text at most 23 characters). readCode: 0 single read,
  // position within a range, or a readcode:: request. Absent: READ fails with 314.
  int16_t (*read)(ChannelDevice &, const ModuleType &, uint16_t channel, ChannelRecord &record, ReadValue &value,
                  uint16_t readCode) = nullptr;
  // Writes a value. Absent: WRITE fails with 322.
  int16_t (*write)(ChannelDevice &, const ModuleType &, uint16_t channel, ChannelRecord &record,
                   const std::string &value) = nullptr;
  // Serves a control request; 9909 for a request it does not serve. Absent: the channel
  // gets no reset request and cannot join the module service list.
  int16_t (*control)(ChannelDevice &, const ModuleType &, uint16_t channel, ChannelRecord *record,
                     ControlRequest &request) = nullptr;

  // Whether channels of this type watch the channel. Absent: they watch none.
  bool (*watches)(const ChannelDevice &, uint16_t channel) = nullptr;
  // AREAD of a channel that channels of this type watch (and that is no monitor
  // channel): reads it and marks what they raise. Absent: AREAD reads as READ.
  int16_t (*watchedRead)(ChannelDevice &, uint16_t channel, uint16_t position, std::string &text) = nullptr;
  // CHW has put a new module in slot: channels of this type that watch or drive its
  // channels follow the new ones. Absent: the type keeps no reference to other channels.
  void (*slotReplaced)(ChannelDevice &, int slot) = nullptr;
};

// State a module type keeps for the whole device, beside its slot in each record. The
// device owns it (ChannelDevice::typeStates, by type code) and drops it before its channels.
class TypeState {
public:
  virtual ~TypeState() = default;
  // Whether the background pass has work for the type.
  virtual bool busy() const { return false; }
};

struct ModuleType {
  std::string name;
  uint16_t channels = 0; // 0 to 99
  uint16_t code = 0;     // unique in the table
  ModuleOps ops;
  const void *context = nullptr; // the type's own data (serial types: the device's holder of the engine)
  // Attributes whose values are channel references on this type (besides C, which is
  // one on every type).
  uint16_t channelReferences = 0;
};

constexpr uint16_t kMonitorTypeCode = 0xFC01;

} // namespace qvl::dev
