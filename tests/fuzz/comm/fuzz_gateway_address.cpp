// Gateway link text fuzzing: any text is read without overrun; a text read as a gateway
// is written back in its own form and reads the same again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "comm/port_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  const std::string text(reinterpret_cast<const char *>(bytes), size);
  qvl::comm::GatewayAddress a;
  if (qvl::comm::parseGatewayAddress(text, a) != qvl::comm::GatewayText::Valid) return 0;
  if (a.host.empty() || a.port == 0) std::abort();
  const bool v6 = a.host.find(':') != std::string::npos;
  const std::string again = std::string(a.protocol == qvl::comm::GatewayAddress::Protocol::Raw ? "tcp:" : "rfc2217:") +
                            (v6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port);
  qvl::comm::GatewayAddress b;
  if (qvl::comm::parseGatewayAddress(again, b) != qvl::comm::GatewayText::Valid || b.host != a.host ||
      b.port != a.port || b.protocol != a.protocol) {
    std::fprintf(stderr, "fuzz_gateway_address: %s reads differently as %s\n", text.c_str(), again.c_str());
    std::abort();
  }
  return 0;
}
