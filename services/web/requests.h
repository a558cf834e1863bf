// Readers of the API's request bodies: the JSON object of a write or a command, down to
// the words that may go on a command line. Neither throws; a body they refuse gets the
// reason in why.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "services/web/http_message.h"

namespace qvl::web {

// The largest body either call reads.
inline constexpr size_t kMaxBody = 4096;
// The longest console line (a device takes no longer line).
inline constexpr size_t kMaxCommandLength = 150;

struct WriteRequest {
  std::string channel; // a channel word
  std::string value;   // one word: a number as written, or letters, digits and .+-_
};

// Answers a body one of the readers below refused: 413 when it is larger than they read,
// else 400 (the reason in why).
void refuseBody(HttpResponse &res, const HttpRequest &req, const std::string &why);

// {"channel": "Setpt", "value": 12.5} (value a number or a one-word string).
std::optional<WriteRequest> readWriteBody(std::string_view body, std::string &why);

// {"line": "READ Flow"}: 1 to 150 printable characters.
std::optional<std::string> readCommandBody(std::string_view body, std::string &why);

// The longest comment on an acknowledgement or a shelving.
inline constexpr size_t kMaxCommentLength = 500;

struct AlarmRequest {
  int device = 0;
  std::string alarm;             // the monitor's full number or name
  std::string comment;
  std::optional<double> minutes; // a shelving's length
};
// {"device": 3, "alarm": "HOT", "comment": "...", "minutes": 30}: alarm a channel word,
// comment up to 500 characters without control characters, minutes (when wanted) a
// number above 0. Limits beyond that are the alarm book's to judge.
std::optional<AlarmRequest> readAlarmBody(std::string_view body, bool wantsMinutes, std::string &why);

} // namespace qvl::web
