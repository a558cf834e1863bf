// What the GPIB driver and the GPIB library both speak: the DeviceIoControl codes, the
// request and reply packets with their operations, the status codes, the special command
// bytes, the layout of the status bytes, and the frames that carry one DeviceIoControl
// over the driver daemon's Unix socket.
//
// Socket frames. Request: magic "QVGP", the I/O control code, the input size and the
// output size (four little-endian 32-bit words), then the input bytes.
// Reply: the DeviceIoControl result (0, or -1 when it fails; -2 when the frame itself was
// refused), the number of output bytes returned, then those bytes.
//
// A frame over the size limits is refused with result -2 and the connection closed,
// since the rest of its stream cannot be trusted.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace qvl::gpib {

constexpr uint32_t kIoctlOpen = 0;            // open notification
constexpr uint32_t kIoctlClose = 0xFFFFFFFFu; // close notification (-1)
constexpr uint32_t kIoctlRequest = 0x9C42E400u;

// Packets: operation and count (little-endian 16-bit words), then the bytes. A reply
// carries the status and the count in the same place.
constexpr size_t kPacketHeader = 4;
constexpr uint16_t kOpWriteCommands = 0;
constexpr uint16_t kOpReadStatus = 1;
constexpr uint16_t kOpWriteData = 2;
constexpr uint16_t kOpReadData = 3;

// Status codes: in every reply, and status byte 1 of the next status read.
enum GpibStatus : uint16_t {
  kStatusDone = 0,
  kStatusAboveSpecial = 1,   // a command byte above the last special byte
  kStatusNoEosChar = 2,      // the EOS character byte at the end of the command bytes
  kStatusNoFactor = 3,       // the time-out factor byte at the end of the command bytes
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

// Special command bytes: mixed with the GPIB command bytes of a write-commands request,
// run by the driver or the vendor mapping instead of being sent.
namespace special {
constexpr uint8_t kInterfaceClear = 0x80;
constexpr uint8_t kRemoteEnableOn = 0x81;
constexpr uint8_t kRemoteEnableOff = 0x82;
constexpr uint8_t kParallelPoll = 0x83;
constexpr uint8_t kEosCharacter = 0x84; // followed by the character
constexpr uint8_t kEosOn = 0x85;
constexpr uint8_t kEosOff = 0x86;
constexpr uint8_t kTimeoutFactor = 0x87; // followed by the factor
constexpr uint8_t kTimeoutOn = 0x88;
constexpr uint8_t kTimeoutOff = 0x89;
constexpr uint8_t kEoiOnLastOn = 0x8A;
constexpr uint8_t kEoiOnLastOff = 0x8B;
constexpr uint8_t kWaitServiceRequest = 0x8C;
constexpr uint8_t kStandby = 0x8D;
constexpr uint8_t kReservedFirst = 0x8E; // to kReservedLast: no action defined
constexpr uint8_t kReservedLast = 0x91;
constexpr uint8_t kLongTimeout = 0x92;
constexpr uint8_t kPause = 0x93;
constexpr uint8_t kFirst = kInterfaceClear;
constexpr uint8_t kLast = kPause;
} // namespace special

// The status bytes a read-status request returns; zeros follow the last of them.
namespace statusbyte {
constexpr size_t kCount = 8;
constexpr size_t kParallelPoll = 0; // the last parallel poll response
constexpr size_t kLastStatus = 1;   // the status code of the last request
constexpr size_t kLinesAndModes = 2;
constexpr size_t kEosCharacter = 3;
constexpr size_t kTimeoutFactor = 4;
constexpr size_t kModes = 7;        // bit kLongMode; the other bits are fixed
// Bits of kLinesAndModes: the bus lines, then the modes.
constexpr uint8_t kLineRen = 0x80;
constexpr uint8_t kLineAtn = 0x40;
constexpr uint8_t kLineSrq = 0x20;
constexpr uint8_t kLineIfc = 0x10;
constexpr uint8_t kLineEoi = 0x08;
constexpr uint8_t kLineBits = 0xF8;
constexpr uint8_t kEoiOnLast = 0x04;
constexpr uint8_t kTimeoutOn = 0x02;
constexpr uint8_t kEosOn = 0x01;
// Bits of kModes.
constexpr uint8_t kLongMode = 0x04;
} // namespace statusbyte

namespace wire {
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

} // namespace wire

} // namespace qvl::gpib
