// The JSON texts the bridge publishes. A value message carries the value (a number when
// the device's text reads as one, else the text, and null when the read failed), the
// wall time in UTC milliseconds, the outcome, the channel's unit, the wall time of the
// last good read (null when never) and whether the value is stale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

std::string alarmPayload(bool tripped, uint64_t wallMs);

} // namespace qvl::mqtt
