// What a message's prompt or ack puts on the line, sent by the device's own send
// routine to no port: the bytes, where the CRC and the pauses fall, and how it ends.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "device/serial/instrument.h"

namespace qvl::tools {

namespace serial = dev::serial;

struct SendView {
  std::vector<uint8_t> bytes;
  std::vector<size_t> crcAt;   // offsets of the CRC's low byte
  std::vector<size_t> pauseAt; // offsets a \W pause falls before
  std::vector<size_t> writes;  // sizes of the writes, in order
  int16_t result = 0;          // the send routine's: 0, 1102 or 1105 (stops at a \W)
};

// Sends `text` for module (channels hold `values`: index and text) synchronously, as an
// on-demand exchange would.
SendView viewSend(const serial::InstrumentModule &module, const std::string &text,
                  const std::vector<std::pair<int, std::string>> &values);

// The bytes as hex (CRC bytes in [ ], pauses as " | \W | ") and as text.
std::string describeSend(const SendView &view, const serial::InstrumentModule &module);

} // namespace qvl::tools
