// The serial instruments of a device as their definition files describe them: one
// InstrumentModule per loaded file, with its messages and channels, and the fields the
// polling engine keeps in them while the device runs.
#pragma once

#include "platform/codes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qvl/qvlcomm.h"

namespace qvl::dev::serial {

constexpr int kMaxModules = 10;
constexpr int kMaxMessages = 100;
constexpr int kMaxChannels = 100;
constexpr size_t kModuleNameMax = 12;  // the type name keeps this much of the module's name
constexpr size_t kChannelTextMax = 11; // name, max, min of a channel
constexpr size_t kValueMax = 12;       // a channel's value text
constexpr size_t kMessageTextMax = 2999;

// Engine results: the registry's engine family (result::kNotNow ...).
namespace result {
using namespace ::qvl::codes::engine;
}

// Parse results inside the engine: the parser's (parse::kNoMatch, kBadTemplate, kDone)
// plus two of the engine's own.
namespace parse {
using namespace ::qvl::codes::parse;
using ::qvl::codes::engine::kLineError;
using ::qvl::codes::engine::kTimedOut;
}

enum class Mode : int32_t { None = 0, AnalogueIn = 1, AnalogueOut = 2, DigitalIn = 3, DigitalOut = 4, Local = 5 };

inline bool isOutputMode(Mode mode) { return mode == Mode::AnalogueOut || mode == Mode::DigitalOut; }
inline bool isInputMode(Mode mode) { return mode == Mode::AnalogueIn || mode == Mode::DigitalIn; }

struct InstrumentMessage {
  static constexpr uint16_t kInProgress = 0x1, kDue = 0x2, kWriteOnly = 0x4;
  std::optional<std::string> prompt; // send language; none when missing or empty
  std::optional<std::string> parse;  // reply template; the parser may rewrite it in place
  std::optional<std::string> ack;
  uint16_t flags = 0;
};

struct InstrumentChannel {
  // kHasReply: the value came from a reply at least once (a value never read is not
  // current, whatever the clock says).
  static constexpr uint16_t kWritePending = 0x1, kHasReply = 0x2;
  Mode mode = Mode::None; // as the definition file gives it, which may be none of these
  int32_t message = -1;
  std::string name, max, min;
  std::string value;
  uint32_t valueTime = 0;
  uint16_t flags = 0;
};

// Where an exchange of a message stands: each state is the step it runs next.
enum class ExchangeState : uint8_t {
  kStart,  // idle rule and claim of the port
  kPrompt, // the prompt is sent
  kReply,  // the reply is awaited and parsed
  kAck,    // the ack is sent
};

struct InstrumentModule {
  static constexpr uint16_t kBackground = 0x1, kHold = 0x2;
  CommSettings settings{}; // port, baud, bits, parity, stopbits, handshake
  uint16_t idletime = 0;
  uint16_t timeout = 0;
  int32_t persistence = 1000;
  uint32_t lastExchangeEnd = 0;
  uint16_t flags = 0;
  std::string name;
  std::string path; // the definition file it came from
  std::vector<InstrumentMessage> messages;
  std::vector<InstrumentChannel> channels;
  ExchangeState state = ExchangeState::kStart; // of the current exchange
  uint32_t replyTimer = 0; // when the prompt was sent
  uint16_t sendPosition = 0;
  uint16_t crc = 0xFFFF;
  // A start that left the port closed, to be tried again once pause ms passed lastTry.
  struct Restart {
    bool pending = false;
    uint32_t lastTry = 0;
    uint32_t pause = 0;
  } restart;

  bool background() const { return flags & kBackground; }
  bool hold() const { return flags & kHold; }
  InstrumentMessage *message(int32_t k) {
    return k >= 0 && static_cast<size_t>(k) < messages.size() ? &messages[static_cast<size_t>(k)] : nullptr;
  }
  InstrumentChannel *channel(int32_t c) {
    return c >= 0 && static_cast<size_t>(c) < channels.size() ? &channels[static_cast<size_t>(c)] : nullptr;
  }
};

} // namespace qvl::dev::serial
