// Telnet COM-PORT stream fuzzing. The first byte picks whether the client sent its
// opening and the size of the pieces; the rest is what a gateway sends. The stream is
// decoded whole and in pieces: data, answers, line errors, modem lines and the state of
// the negotiation must come out the same. Answers are only whole option replies. And
// any bytes, sent as data and decoded by a fresh peer, come back unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "comm/telnet_com_port.h"

namespace {

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "fuzz_telnet_com_port: %s\n", what);
  std::abort();
}

struct Outcome {
  std::string data, reply;
  uint32_t errors, modem;
  int offer;
  bool answered;
  bool operator==(const Outcome &o) const {
    return data == o.data && reply == o.reply && errors == o.errors && modem == o.modem && offer == o.offer &&
           answered == o.answered;
  }
};

Outcome decode(const uint8_t *bytes, size_t size, bool opened, size_t piece) {
  qvl::comm::TelnetComPort t;
  if (opened) t.opening();
  Outcome o;
  for (size_t at = 0; at < size; at += piece) {
    const size_t n = size - at < piece ? size - at : piece;
    // Each piece in a buffer of its own size, so that a sanitizer sees any read past it.
    std::string copy(reinterpret_cast<const char *>(bytes + at), n);
    t.decode(reinterpret_cast<const uint8_t *>(copy.data()), n, o.data, o.reply);
  }
  o.errors = t.takeLineErrors();
  o.modem = t.modemLines();
  o.offer = static_cast<int>(t.comPort());
  o.answered = t.settingsAnswered();
  return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  if (size == 0) return 0;
  const bool opened = bytes[0] & 1;
  const size_t piece = 1 + (bytes[0] >> 1) % 7;
  const uint8_t *stream = bytes + 1;
  const size_t n = size - 1;

  const Outcome whole = decode(stream, n, opened, n == 0 ? 1 : n);
  if (!(decode(stream, n, opened, piece) == whole)) fail("pieces decode differently from the whole");
  if (whole.data.size() > n) fail("more data than bytes");
  if (whole.reply.size() % 3 != 0) fail("an answer that is not an option reply");
  for (size_t i = 0; i < whole.reply.size(); i += 3) {
    const auto iac = static_cast<uint8_t>(whole.reply[i]), verb = static_cast<uint8_t>(whole.reply[i + 1]);
    if (iac != qvl::comm::telnet::kIac || verb < qvl::comm::telnet::kWill || verb > qvl::comm::telnet::kDont)
      fail("an answer that is not an option reply");
  }
  if (whole.errors & ~0x1Eu) fail("a line error outside the reported bits");
  if (whole.modem & ~0xF0u) fail("a modem line outside the reported bits");

  qvl::comm::TelnetComPort sender, receiver;
  std::string wire, back, reply;
  sender.encodeData(stream, n, wire);
  receiver.decode(reinterpret_cast<const uint8_t *>(wire.data()), wire.size(), back, reply);
  if (back != std::string(reinterpret_cast<const char *>(stream), n)) fail("data does not survive the wire");
  if (!reply.empty()) fail("data made the peer answer");
  return 0;
}
