// The exported C interface: checks arguments, calls the library objects, maps results
// to the documented codes. The process-wide state the interface promises (last error,
// line errors, the parse in progress) lives in the two objects below.
#include <cstring>

#include "comm/crc16.h"
#include "comm/float_text.h"
#include "comm/reply_parser.h"
#include "comm/serial_ports.h"
#include "qvl/qvlcomm.h"

#include "platform/codes.h"

// extern "C" keeps the names unmangled, and default visibility exports them even from a build that
// hides symbols by default.
#define QVL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// A function-local static is built on the first call, once, even with several threads, so no entry
// point can meet an unconstructed object.
qvl::comm::SerialPorts &ports() {
  static qvl::comm::SerialPorts instance;
  return instance;
}

qvl::comm::ReplyParser &parser() {
  static qvl::comm::ReplyParser instance;
  return instance;
}

} // namespace

QVL_EXPORT int32_t CommOpen(const CommSettings *settings) {
  if (settings == nullptr) {
    CommSettings none{};
    return ports().open(none); // port 0 names no port: -1 with ENOENT
  }
  return ports().open(*settings);
}

QVL_EXPORT int32_t CommClose(int32_t handle) { return ports().close(handle); }

QVL_EXPORT int32_t CommWrite(int32_t handle, const void *bytes, uint32_t count, uint32_t *written) {
  return ports().write(handle, bytes, count, written);
}

QVL_EXPORT int32_t CommRead(int32_t handle, void *buffer, uint32_t size, uint32_t *read) {
  return ports().read(handle, buffer, size, read);
}

QVL_EXPORT int32_t CommFlush(int32_t handle) { return ports().flush(handle); }

QVL_EXPORT uint32_t CommState(int32_t handle, CommStatus *status, uint32_t *modem) {
  return ports().state(handle, status, modem);
}

QVL_EXPORT uint32_t CommSetState(int32_t handle, int32_t dtr, int32_t rts) {
  return ports().setState(handle, dtr, rts);
}

QVL_EXPORT int32_t CommLastError(void) { return ports().takeLastError(); }

QVL_EXPORT int32_t CommWaitReadable(int32_t handle, int32_t timeoutMs) {
  return ports().waitReadable(handle, timeoutMs);
}

QVL_EXPORT int32_t CommPortDescriptor(int32_t handle) { return ports().descriptor(handle); }

QVL_EXPORT int32_t DLLParseBuffer(const uint8_t *data, int32_t length, char *templ, char *value,
                                  int16_t *channel) {
  // The parser writes through all three outputs, so a null one is refused before any parse state
  // changes.
  if (templ == nullptr || value == nullptr || channel == nullptr) return PARSE_BAD_TEMPLATE;
  // Null data or a negative length parses as zero bytes. The template alone then decides the
  // result: no-match while a data step remains, otherwise the end.
  const size_t n = (data == nullptr || length < 0) ? 0 : static_cast<size_t>(length);
  return parser().parse(data, n, templ, value, channel);
}

QVL_EXPORT int32_t DLLParseSequence(int32_t index) { return parser().sequence(index); }

QVL_EXPORT uint32_t GenerateCRC(uint32_t initial, const uint8_t *bytes, uint32_t count) {
  // Only the low 16 bits of initial and of count are used: a count of 0x10005 covers 5 bytes, and
  // null bytes return the start value unchanged.
  const uint16_t start = static_cast<uint16_t>(initial & 0xFFFF);
  if (bytes == nullptr) return start;
  return qvl::comm::crc16(start, bytes, count & 0xFFFF);
}

QVL_EXPORT int32_t DLLStringToFloat(const char *text, uint8_t *out) {
  if (out == nullptr) return 0;
  const float v = text == nullptr ? 0.0f : qvl::comm::parseFloat(text);
  // The float's bits go out low byte first whatever the host order, followed by a zero fifth byte,
  // so out must hold five bytes.
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(bits >> (8 * i));
  out[4] = 0;
  return 0;
}

namespace {
// Both conversions copy the four raw bytes and do no numeric conversion; a null on either side
// copies nothing, and the result is always 0.
int32_t copyFour(const void *source, void *dest) {
  if (source != nullptr && dest != nullptr) std::memmove(dest, source, 4);
  return 0;
}
} // namespace

QVL_EXPORT int32_t DLL_Float2Long(const void *source, void *dest) { return copyFour(source, dest); }
QVL_EXPORT int32_t DLL_Long2Float(const void *source, void *dest) { return copyFour(source, dest); }

// Keeps the header's public constants equal to the registry's, so CommErrorText names the same
// codes the functions return.
static_assert(COMM_ERR_STATUS == qvl::codes::comm::kStatus && COMM_ERR_NO_ROOM == qvl::codes::comm::kNoRoom &&
              COMM_ERR_WRITE == qvl::codes::comm::kWrite && COMM_ERR_READ == qvl::codes::comm::kRead &&
              COMM_NO_PORT == qvl::codes::comm::kCannotOpen && PARSE_VALUE == qvl::codes::parse::kValue &&
              PARSE_NO_MATCH == qvl::codes::parse::kNoMatch && PARSE_BAD_TEMPLATE == qvl::codes::parse::kBadTemplate &&
              PARSE_DONE == qvl::codes::parse::kDone);

// The port operations' codes, then the parser's (0 reads as success).
QVL_EXPORT const char *CommErrorText(int32_t code) {
  // The Comm family is tried first, so a number defined in both families reads with its port
  // meaning.
  const char *t = qvl::codes::text(qvl::codes::Family::Comm, code);
  return t ? t : qvl::codes::textOrUnknown(qvl::codes::Family::Parse, code);
}
