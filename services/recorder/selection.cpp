/*
 * Turns the recorder's command-line texts into values: selections, durations and ISO 8601 times,
 * plus formatting of times and reading of millisecond clocks. parseSelection takes the device
 * number, cuts off an optional "@interval" for parseDuration, then checks each comma-separated
 * channel with parseItem. parseTime reads fixed-width fields through digits and turns the date
 * into a day count with daysFromCivil before applying any offset. Nothing is shared between calls;
 * each function works on its arguments alone.
 */
#include "services/recorder/selection.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace qvl::rec {

namespace {

// Ten years of 366 days, in milliseconds: the largest duration parseDuration accepts.
constexpr uint64_t kLongestMs = 10ull * 366 * 24 * 3600 * 1000;

bool allDigits(std::string_view s) {
  if (s.empty())
    return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return false;
  return true;
}

// One to twelve letters, digits or underscores; parseItem also refuses a leading digit, so a name
// never reads as a number.
bool isName(std::string_view s) {
  if (s.empty() || s.size() > 12)
    return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
      return false;
  return true;
}

// The all-digit check comes first, so "30100" is a number, "30100-30119" a range and "Temp1" a
// name; "-5" and "30100-" fail because one side of the dash is empty, and a dash in any other text
// fails instead of falling through to the name check.
std::optional<Item> parseItem(std::string_view s) {
  if (allDigits(s) && s.size() <= 6)
    return Item{ItemKind::kNumber, std::string(s)};
  size_t dash = s.find('-');
  if (dash != std::string_view::npos) {
    std::string_view a = s.substr(0, dash), b = s.substr(dash + 1);
    if (allDigits(a) && allDigits(b) && a.size() <= 6 && b.size() <= 6)
      return Item{ItemKind::kRange, std::string(s)};
    return std::nullopt;
  }
  if (isName(s) && !std::isdigit(static_cast<unsigned char>(s[0])))
    return Item{ItemKind::kName, std::string(s)};
  return std::nullopt;
}

// Reads "DD" digits at text[pos]; advances pos.
bool digits(std::string_view text, size_t &pos, size_t count, int &out) {
  // Fails without moving pos when the text is too short or holds a non-digit, so callers can stop
  // at the first bad field.
  if (pos + count > text.size())
    return false;
  out = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return false;
    out = out * 10 + (c - '0');
  }
  pos += count;
  return true;
}

// Days from 1970-01-01 to a proleptic Gregorian date, counting years from March so the leap day
// falls last. For 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097
// + 135080 - 719468 is 0.
int64_t daysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<int64_t>(era) * 146097 + doe - 719468;
}

} // namespace

const char *errorText(TextError error) {
  switch (error) {
  case TextError::kOk: return "ok";
  case TextError::kNoDevice: return "a selection begins with the device number and ':'";
  case TextError::kBadDevice: return "the device number must be 0 to 32767";
  case TextError::kNoChannel: return "no channel after ':'";
  case TextError::kBadChannel: return "a channel is a name, a full channel number (30100) or a range (30100-30119)";
  case TextError::kBadInterval: return "the interval after '@' must be a duration from 10 ms to 10 years (0.5s, 200ms, 1m)";
  case TextError::kBadDuration: return "a duration is a number with s, ms, m, h or d (plain numbers are seconds)";
  case TextError::kBadTime: return "a time is ISO 8601, such as 2026-12-15T05:16:00Z";
  }
  return "?";
}

TextError parseSelection(std::string_view text, Selection &out) {
  // Reset first, so a failed parse leaves no items from an earlier call.
  out = Selection{};
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return TextError::kNoDevice;
  std::string_view device = text.substr(0, colon);
  int value = 0;
  auto [end, ec] = std::from_chars(device.data(), device.data() + device.size(), value);
  if (ec != std::errc() || end != device.data() + device.size() || value < 0 || value > 32767)
    return TextError::kBadDevice;
  out.device = static_cast<int16_t>(value);
  std::string_view rest = text.substr(colon + 1);
  size_t at = rest.find('@');
  if (at != std::string_view::npos) {
    auto interval = parseDuration(rest.substr(at + 1));
    // The upper check keeps the cast to uint32_t in range; below 10 ms is refused.
    if (!interval || *interval < 10 || *interval > UINT32_MAX)
      return TextError::kBadInterval;
    out.intervalMs = static_cast<uint32_t>(*interval);
    rest = rest.substr(0, at);
  }
  if (rest.empty())
    return TextError::kNoChannel;
  while (true) {
    size_t comma = rest.find(',');
    // An empty piece, as in "3:a,,b" or a trailing comma, fails parseItem and so the whole
    // selection.
    auto item = parseItem(rest.substr(0, comma));
    if (!item)
      return TextError::kBadChannel;
    out.items.push_back(*item);
    if (comma == std::string_view::npos)
      break;
    rest = rest.substr(comma + 1);
  }
  return TextError::kOk;
}

// Digits and dots are taken as the number and the rest as the unit; from_chars must use every
// character, so "1.2.3" is refused.
std::optional<uint64_t> parseDuration(std::string_view text) {
  size_t numberEnd = 0;
  while (numberEnd < text.size() && (std::isdigit(static_cast<unsigned char>(text[numberEnd])) || text[numberEnd] == '.'))
    ++numberEnd;
  std::string_view number = text.substr(0, numberEnd), unit = text.substr(numberEnd);
  if (number.empty() || number == ".")
    return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec != std::errc() || end != number.data() + number.size())
    return std::nullopt;
  double scale = unit.empty() || unit == "s" ? 1000.0 : unit == "ms" ? 1.0 : unit == "m" ? 60e3
                 : unit == "h" ? 3600e3 : unit == "d" ? 86400e3 : -1.0;
  if (scale < 0)
    return std::nullopt;
  double ms = std::round(v * scale);
  // Rounding happens before this check: "0.5s" gives 500, while "0.0004s" rounds to 0 and is
  // refused.
  if (!(ms >= 1) || ms > static_cast<double>(kLongestMs))
    return std::nullopt;
  return static_cast<uint64_t>(ms);
}

std::optional<int64_t> parseTime(std::string_view text) {
  size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  if (!digits(text, pos, 4, y) || pos >= text.size() || text[pos++] != '-' || !digits(text, pos, 2, mo) ||
      pos >= text.size() || text[pos++] != '-' || !digits(text, pos, 2, d))
    return std::nullopt;
  // A date alone means midnight UTC.
  if (mo < 1 || mo > 12 || d < 1 || d > 31)
    return std::nullopt;
  int64_t offsetMin = 0;
  if (pos < text.size()) {
    if (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')
      return std::nullopt;
    ++pos;
    if (!digits(text, pos, 2, h) || pos >= text.size() || text[pos++] != ':' || !digits(text, pos, 2, mi))
      return std::nullopt;
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!digits(text, pos, 2, s))
        return std::nullopt;
      if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
        ++pos;
        // Fraction digits are weighted 100, 10, 1: ".25" gives 250 ms, and digits past the third
        // add nothing.
        int scale = 100, got = 0;
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
          ms += (text[pos++] - '0') * scale;
          scale /= 10;
          ++got;
        }
        if (got == 0)
          return std::nullopt;
      }
    }
    if (h > 23 || mi > 59 || s > 60)
      return std::nullopt;
    // 'Z' must end the text; an offset is "+hh", "+hh:mm" or "+hhmm".
    if (pos < text.size()) {
      char z = text[pos++];
      if ((z == 'Z' || z == 'z') && pos == text.size()) {
      } else if (z == '+' || z == '-') {
        int oh = 0, om = 0;
        if (!digits(text, pos, 2, oh))
          return std::nullopt;
        if (pos < text.size() && text[pos] == ':')
          ++pos;
        if (pos < text.size() && !digits(text, pos, 2, om))
          return std::nullopt;
        if (pos != text.size() || oh > 23 || om > 59)
          return std::nullopt;
        offsetMin = (z == '+' ? 1 : -1) * (oh * 60 + om);
      } else {
        return std::nullopt;
      }
    }
  }
  int64_t days = daysFromCivil(y, mo, d);
  // The offset is subtracted to reach UTC: "07:16+02:00" becomes 05:16.
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + s - offsetMin * 60;
  return secs * 1000 + ms;
}

int64_t clockMs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  // Nanoseconds are truncated to whole milliseconds.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string formatTime(int64_t epochMs) {
  // Negative times round toward minus infinity so ms stays 0..999: -1 gives secs -1 and ms 999,
  // printed as 1969-12-31T23:59:59.999Z.
  int64_t secs = epochMs >= 0 ? epochMs / 1000 : -((-epochMs + 999) / 1000);
  int ms = static_cast<int>(epochMs - secs * 1000);
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buffer;
}

} // namespace qvl::rec
