// The client's end: one connection to the router and, per device, a link the router
// brokered straight to the device (docs/router-protocol.md). Commands for a device go
// on its link once one is asked for; replies are handed out in the order they arrive,
// each device's in the order its commands were sent.
#pragma once

#include <poll.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "router/connection.h"

namespace qvl::route {

class ClientLink {
public:
  ClientLink();
  // Gives the links what is still buffered for them, so that every command sent
  // reaches its device (replies still expected are lost).
  ~ClientLink();
  ClientLink(const ClientLink &) = delete;
  ClientLink &operator=(const ClientLink &) = delete;

  int16_t open(const std::string &socketPath);
  int16_t send(int16_t device, const char *command, bool replyWanted);
  // The oldest reply: 0 (or the router's code for the command) with its device, text
  // and the device's outcome (-1 when the reply carried none); QVL_ROUTE_NOT_READY when
  // none has arrived.
  int16_t take(int16_t &device, std::string &text, int16_t &outcome);
  int16_t abort(int16_t device);
  int16_t wait(int32_t timeoutMs);

private:
  struct Sent {
    uint32_t sequence;
    bool wanted;      // a reply is wanted and not aborted
    uint16_t flags;   // as sent, and the command, to route it when the link never came
    std::string text;
  };
  struct Direct {
    std::unique_ptr<Connection> io;
    uint32_t request = 0;       // sequence of the LinkRequest
    bool confirmed = false;     // the router answered it with 0
    bool closed = false;        // the device closed it (or it broke)
    bool second = false;        // asked for again after a device that was gone
    std::deque<Sent> unanswered; // in the order sent
    std::deque<Frame> held;      // replies that came before the router's answer
  };

  // Reads what arrived from the router and on every link; false when the router's
  // connection has broken.
  bool pump();
  void pumpRouter();
  void pumpDirect(int16_t device, Direct &direct);
  // The router answered the LinkRequest of device with status.
  void settle(int16_t device, int16_t status);
  // Fails every command still unanswered on the device's link with status, after the
  // replies it holds (when the link was confirmed), and forgets the link.
  void fail(int16_t device, int16_t status);
  // Makes the reply a client takes for a command that failed.
  void failed(int16_t device, uint32_t sequence, int16_t status);
  // Sends a command through the router; false when the connection broke.
  bool route(int16_t device, uint32_t sequence, uint16_t flags, const std::string &text);
  bool route(int16_t device, const Sent &sent);
  // Forgets the device's link (and its request): the commands it had not answered, in
  // the order sent; nothing when it has no link.
  std::optional<std::deque<Sent>> detach(int16_t device);
  // The link could not be handed over: what was written to it goes through the router,
  // in order, and so does the device's traffic for a while.
  void reroute(int16_t device);
  // The link went to a device that was already gone (this client saw its last link
  // close before the router did): none of its commands ran; they go on a new link.
  void relink(int16_t device);
  Direct *linkFor(int16_t device);

  std::unique_ptr<Connection> io_;
  bool linksWanted_ = true;
  uint32_t nextSequence_ = 1;
  std::map<uint32_t, int16_t> expected_; // sequence → device, routed replies still to come
  std::map<uint32_t, int16_t> requests_; // LinkRequest sequence → device
  std::map<int16_t, Direct> direct_;
  std::map<int16_t, uint32_t> routedUntil_; // device → when to ask for a link again
  std::deque<Frame> arrived_;
  bool broken_ = false;
  // What wait() watches: the sockets, and the device of each (-1 for the router); kept
  // so that a wait allocates nothing.
  std::vector<pollfd> watched_;
  std::vector<int16_t> owners_;
};

} // namespace qvl::route
