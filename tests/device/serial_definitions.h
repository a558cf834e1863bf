// Definition files of the serial tests' instruments, all on COM7 unless a test changes
// the port.
#pragma once

#include <string>

namespace qvl::test {

// The balance of the user guide: on demand, a reset at start, weight on request.
inline const std::string kBalance = R"qvd([COMMUNICATIONS]
PORT=7
BAUD=9600
BITS=8
PARITY=0
stopbits=1
[MODULE]
readmode=0
timeout=1000
persistence=2000
idletime=50
[Message0]
name=reset
prompt=Z\C(13)\C(10)
[Message1]
name=weight
prompt=P\C(13)\C(10)
parse=\E(0)" "\S"\C(013)\C(010)"
[chan0]
Message=1
mode=1
name=Weight
max=2000
min=0
)qvd";

// Header of a definition: port, readmode, timeout, persistence, idletime.
inline std::string header(int port, int readmode, int timeout, int persistence = 1000, int idletime = 0) {
  return "[COMMUNICATIONS]\nPORT=" + std::to_string(port) + "\nBAUD=9600\nstopbits=1\n[MODULE]\nreadmode=" +
         std::to_string(readmode) + "\ntimeout=" + std::to_string(timeout) +
         "\npersistence=" + std::to_string(persistence) + "\nidletime=" + std::to_string(idletime) + "\n";
}

inline std::string message(int k, const std::string &prompt, const std::string &parse = "",
                           const std::string &ack = "") {
  std::string text = "[Message" + std::to_string(k) + "]\nname=m" + std::to_string(k) + "\n";
  if (!prompt.empty())
    text += "prompt=" + prompt + "\n";
  if (!parse.empty())
    text += "parse=" + parse + "\n";
  if (!ack.empty())
    text += "ack=" + ack + "\n";
  return text;
}

inline std::string chan(int c, int messageIndex, int mode, const std::string &name = "") {
  std::string text = "[chan" + std::to_string(c) + "]\nMessage=" + std::to_string(messageIndex) +
                     "\nmode=" + std::to_string(mode) + "\n";
  if (!name.empty())
    text += "name=" + name + "\n";
  return text;
}

} // namespace qvl::test
