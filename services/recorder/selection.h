// What the recorder is asked to record, and the times and durations its command line
// takes. A selection is "DEVICE:CHANNEL[,CHANNEL...][@INTERVAL]": each channel a name,
// a full channel number as the device writes it (30100), or a range of them
// (30100-30119).
#pragma once

#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::rec {

enum class ItemKind { kName, kNumber, kRange };

struct Item {
  ItemKind kind;
  std::string text; // as given
};

struct Selection {
  int16_t device = 0;
  std::vector<Item> items;
  std::optional<uint32_t> intervalMs; // its own interval, when "@..." was given
};

// Every way a selection, a duration or a time can be wrong; texts for messages.
enum class TextError {
  kOk,
  kNoDevice,      // nothing before ':' or no ':'
  kBadDevice,     // not a number 0..32767
  kNoChannel,     // nothing after ':'
  kBadChannel,    // neither a name, a number nor a range
  kBadInterval,   // "@" followed by no duration, or a duration out of bounds
  kBadDuration,
  kBadTime,
};
const char *errorText(TextError error);

TextError parseSelection(std::string_view text, Selection &out);

// "0.5s", "500ms", "2m", "1.5h", "7d" or a plain number of seconds, to milliseconds;
// nullopt for anything else, for 0, and for more than 10 years.
std::optional<uint64_t> parseDuration(std::string_view text);

// An ISO 8601 date and time, UTC unless it carries an offset: "2026-12-15",
// "2026-12-15T05:16", "2026-12-15 05:16:16.250Z", "2026-12-15T07:16:16+02:00";
// milliseconds since 1970.
std::optional<int64_t> parseTime(std::string_view text);

// "2026-12-15T05:16:16.250Z".
std::string formatTime(int64_t epochMs);

// Milliseconds on a clock: CLOCK_REALTIME (since 1970) or CLOCK_MONOTONIC.
int64_t clockMs(clockid_t clock);

} // namespace qvl::rec
