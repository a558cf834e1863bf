// An alarm action that arrives by MQTT (qvl/<site>/<device>/alarms/<action>): what its
// payload asks, who asks, and the shelving time it gives. Judging the action is the
// alarm book's; this reads the request and refuses what does not read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "services/mqtt/broker.h"

namespace qvl::mqtt {

// The payload, {"alarm":"HOT","comment":"...","minutes":30}: alarm is the monitor's
// name or full channel number; comment is optional; minutes (a number, fractions
// allowed) is for shelve. Other keys are ignored.
struct AlarmRequest {
  std::string alarm;
  std::string comment;
  std::optional<double> minutes; // as given; judged by shelveMs
};

inline constexpr size_t kMostAlarmPayload = 4096;
inline constexpr size_t kMostComment = 500;
inline constexpr size_t kMostUser = 64;

// False with a reason when the payload is not such an object: not JSON, longer than
// kMostAlarmPayload, no alarm or one that is not a channel word, a comment that is not
// a line of text of at most kMostComment bytes, minutes that are not a number.
bool parseAlarmRequest(std::string_view payload, AlarmRequest &out, std::string &why);

// The shelving time minutes give, in milliseconds: above 0 and at most mostMs; none
// otherwise (the request is answered bad-duration).
std::optional<int64_t> shelveMs(std::optional<double> minutes, int64_t mostMs);

// Who asks: the request's user property "user" when given, else the client level of its
// response topic (the second: qvl-client/<client>/reply), else "mqtt". What the
// requester claims; the broker's access rules are what bind it. False with a reason for
// a user property longer than kMostUser bytes or holding a control character.
bool requesterOf(const Request &request, std::string &user, std::string &why);

} // namespace qvl::mqtt
