// The JSON texts the bridge publishes. A value message carries the value (a number when
// the device's text reads as one, else the text, and null when the read failed), the
// wall time in UTC milliseconds, the outcome, the channel's unit, the wall time of the
// last good read (null when never) and whether the value is stale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "services/alarms/alarm_book.h"

namespace qvl::mqtt {

struct Sample {
  std::string text;      // the device's value text; empty when the read failed
  int32_t outcome = 0;   // the device's outcome, or -1 when unknown
  int16_t router = 0;    // the router's code when the command failed in the router
  uint64_t wallMs = 0;
  bool ok() const { return router == 0 && outcome == 0; }
};

// The number a value text stands for: the whole text must read as a finite number.
std::optional<double> numberOf(std::string_view text);

// Appends text to out as a JSON string, quotes included.
void appendJsonString(std::string &out, std::string_view text);

std::string valuePayload(const Sample &sample, std::string_view unit, std::string_view outcomeText, uint64_t goodMs,
                         bool stale);

// An alarm as the bridge publishes it without the alarm book: tripped or clear, and when
// the bridge saw it so.
std::string alarmPayload(bool tripped, uint64_t wallMs);

// An alarm as the book keeps it: "state" tripped or clear (the monitor's condition) and
// "time" (its newest change) as without the book, and the operator state ("alarm":
// normal, unacknowledged, acknowledged, returned, shelved), when it entered it
// ("since"), the monitor, its name, input, kind, trip level ("limit") and the input's
// value when it tripped, the end of its shelving ("shelvedUntil"), and the user and
// comment of its newest acknowledgement or shelving. Times in UTC milliseconds; what is
// not known is null.
std::string alarmPayload(const alarms::Alarm &alarm);

} // namespace qvl::mqtt
