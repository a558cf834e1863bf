// A COM port behind a serial gateway: a TCP connection carrying the line's bytes raw, or
// Telnet with the COM-PORT option (line settings, modem lines and line errors travel
// beside the data). It keeps what the driver of a tty would keep: the bytes received
// and not yet read, the bytes accepted and not yet sent, and the line errors reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "comm/port_path.h"
#include "comm/telnet_com_port.h"
#include "qvl/qvlcomm.h"

namespace qvl::comm {

inline constexpr int kResolveMs = 2000;   // name look-up, once per open
inline constexpr int kConnectMs = 2000;   // TCP connection, all addresses together
inline constexpr int kNegotiateMs = 2000; // COM-PORT option and settings answered
inline constexpr size_t kGatewayInputMax = 4096; // bytes kept unread, as a tty's input buffer

class TcpPort {
public:
  TcpPort(GatewayAddress address, const CommSettings &settings) : address_(std::move(address)), settings_(settings) {}

  // Resolves the host, connects and, for COM-PORT, negotiates the settings. 0 with a
  // new descriptor (close-on-exec, never 0 to 2) in fd, or an errno: ETIMEDOUT,
  // EHOSTUNREACH (name unknown), ECONNREFUSED, EPROTONOSUPPORT (the gateway refuses
  // the COM-PORT option), EINVAL (it does not take the settings), ECONNRESET.
  int connect(int &fd);
  // Uses fd (the descriptor connect gave, or one it was moved to) from now on, with
  // nothing received, unsent or reported.
  void adopt(int fd);

  struct Status {
    int error = 0;        // errno when the connection is gone or cannot be asked
    uint32_t errors = 0;  // line errors reported since the last query (CE_ bits)
    uint32_t inQueue = 0;
    uint32_t outQueue = 0;
  };
  // Moves what has arrived into the input and what waits into the socket, then reports.
  Status query();
  // Accepts count bytes for the line: count, or -1 with errno (EAGAIN: no room yet,
  // wait for POLLOUT; anything else: the connection failed).
  ssize_t send(const void *bytes, size_t count);
  // Hands out up to size received bytes; the count.
  size_t take(void *buffer, size_t size);
  // Drops the bytes received (and, with COM-PORT, those the gateway holds for the line).
  void discardInput();
  // Modem lines in the CommState bits, as the gateway last reported them: 0, ENOTTY
  // where the gateway carries none, or the errno of a lost connection.
  int modemLines(uint32_t &bits);
  // DTR and RTS: 0, ENOTTY where the gateway carries no modem lines, or the errno of a
  // failed connection.
  int setLines(bool dtr, bool rts);
  // Moves bytes between the socket and the queues without reporting: 0 or the errno
  // that ended the connection.
  int pump();
  // Marks the connection lost with an errno.
  void lose(int error) { fail(error); }
  bool hasInput() const { return !input_.empty(); }
  const GatewayAddress &address() const { return address_; }
  bool gone() const { return gone_ != 0; }

private:
  int negotiate(int fd);
  int fail(int error);
  bool comPort() const { return address_.protocol == GatewayAddress::Protocol::ComPort; }

  GatewayAddress address_;
  CommSettings settings_;
  int fd_ = -1;
  int gone_ = 0; // errno that ended the connection
  std::string input_;
  std::string unsent_;
  TelnetComPort telnet_;
};

} // namespace qvl::comm
