// Any bytes as what a peer sends the router: frames are taken one by one until the
// decoder asks for more or calls the stream invalid; every frame it yields re-encodes
// to the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <string>

#include "router/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string buffer(reinterpret_cast<const char *>(data), size);
  for (;;) {
    std::string before = buffer;
    qvl::route::Frame frame;
    qvl::route::Decode d = qvl::route::decode(buffer, frame);
    if (d != qvl::route::Decode::Frame)
      break;
    std::string again;
    if (!qvl::route::encode(frame, again) || before.compare(0, again.size(), again) != 0)
      __builtin_trap();
    if (buffer.size() != before.size() - again.size())
      __builtin_trap();
  }
  return 0;
}
