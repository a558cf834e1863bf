// Readers of the API's request bodies: the JSON object of a write or a command, down to
// the words that may go on a command line. Neither throws; a body they refuse gets the
// reason in why.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qvl::web {

// The largest body either call reads.
inline constexpr size_t kMaxBody = 4096;
// The longest console line (a device takes no longer line).
inline constexpr size_t kMaxCommandLength = 150;

struct WriteRequest {
  std::string channel; // a channel word
  std::string value;   // one word: a number as written, or letters, digits and .+-_
};

// {"channel": "Setpt", "value": 12.5} (value a number or a one-word string).
std::optional<WriteRequest> readWriteBody(std::string_view body, std::string &why);

// {"line": "READ Flow"}: 1 to 150 printable characters.
std::optional<std::string> readCommandBody(std::string_view body, std::string &why);

} // namespace qvl::web
