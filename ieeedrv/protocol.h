// The frames that carry one DeviceIoControl over the driver daemon's Unix socket.
//
// Request: magic "QVGP", the I/O control code, the input size and the output size (four
// little-endian 32-bit words), then the input bytes.
// Reply: the DeviceIoControl result (0, or -1 when it fails; -2 when the frame itself was
// refused), the number of output bytes returned, then those bytes.
//
// A frame over the size limits is refused with result -2 and the connection closed,
// since the rest of its stream cannot be trusted.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace qvl::gpib::wire {

constexpr uint32_t kMagic = 0x50475651u; // "QVGP" in file order
constexpr size_t kRequestHeader = 16;
constexpr size_t kReplyHeader = 8;
// A packet header and the largest count a packet can name.
constexpr uint32_t kMaxInput = 4 + 65535;
constexpr uint32_t kMaxOutput = 4 + 65535;

constexpr int32_t kResultOk = 0;
constexpr int32_t kResultFailed = -1;
constexpr int32_t kResultBadFrame = -2;

inline void put32(uint8_t *p, uint32_t v) {
  for (int k = 0; k < 4; ++k)
    p[k] = static_cast<uint8_t>(v >> (8 * k));
}
inline uint32_t get32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

struct RequestHeader {
  uint32_t magic;
  uint32_t code;
  uint32_t inputSize;
  uint32_t outputSize;
};

inline std::vector<uint8_t> encodeRequest(uint32_t code, std::span<const uint8_t> input, uint32_t outputSize) {
  std::vector<uint8_t> frame(kRequestHeader + input.size());
  put32(frame.data(), kMagic);
  put32(frame.data() + 4, code);
  put32(frame.data() + 8, static_cast<uint32_t>(input.size()));
  put32(frame.data() + 12, outputSize);
  if (!input.empty())
    std::memcpy(frame.data() + kRequestHeader, input.data(), input.size());
  return frame;
}

inline RequestHeader decodeRequestHeader(const uint8_t *p) {
  return {get32(p), get32(p + 4), get32(p + 8), get32(p + 12)};
}

inline bool acceptable(const RequestHeader &h) {
  return h.magic == kMagic && h.inputSize <= kMaxInput && h.outputSize <= kMaxOutput;
}

inline std::vector<uint8_t> encodeReply(int32_t result, std::span<const uint8_t> output) {
  std::vector<uint8_t> frame(kReplyHeader + output.size());
  put32(frame.data(), static_cast<uint32_t>(result));
  put32(frame.data() + 4, static_cast<uint32_t>(output.size()));
  if (!output.empty())
    std::memcpy(frame.data() + kReplyHeader, output.data(), output.size());
  return frame;
}

} // namespace qvl::gpib::wire
