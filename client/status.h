// What became of a request: nothing went wrong, or where it failed and with which code.
// Device outcomes and router codes are the registry's (platform/codes.h) with its texts;
// the client's own codes are for what only a client can meet (no reply in time, a reply
// that is not the command's). Failures are values: nothing in this layer throws.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace qvl::client {

enum class Source : uint8_t {
  kNone,   // success
  kDevice, // the command's outcome (what REPORT answers), not 0
  kRouter, // libqvlroute's code: the router or the connection to it failed the command
  kClient, // a ClientCode below
};

enum class ClientCode : int16_t {
  kNoReplyInTime = 1, // the reply did not come within the session's time-out; it is dropped
  kStopped = 2,       // the stop flag ended the wait
  kReplyShape = 3,    // the reply is not of the command's form, even after the form was learnt again
  kBadWord = 4,       // a word would split or cut the command line (separator, blank, control byte)
  kRunTogether = 5,   // the reply-part separator cannot be told from value texts: a range cannot be split
};

struct Status {
  Source source = Source::kNone;
  int32_t code = 0;

  bool ok() const { return source == Source::kNone; }
  // The text of the code: the registry's for device and router codes, "success" for none.
  const char *text() const;
  // "device outcome 313: the channel is reserved ...", "router 6: ...", "client 1: ...".
  std::string describe() const;

  static Status device(int32_t outcome) { return outcome == 0 ? Status{} : Status{Source::kDevice, outcome}; }
  static Status router(int32_t code) { return code == 0 ? Status{} : Status{Source::kRouter, code}; }
  static Status client(ClientCode code) { return Status{Source::kClient, static_cast<int32_t>(code)}; }
  bool is(ClientCode c) const { return source == Source::kClient && code == static_cast<int32_t>(c); }
  bool operator==(const Status &) const = default;
};

// For test output: describe().
inline void PrintTo(const Status &status, std::ostream *out) { *out << status.describe(); }

} // namespace qvl::client
