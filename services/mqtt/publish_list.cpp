/*
 * Parses publish lists given on the command line or in the ini. parsePublishLists splits the text
 * at whitespace and hands each word to parsePublishList. That reads the device number, an optional
 * @interval through parseInterval, and then either a FIRST-LAST range or comma-separated channel
 * words. Each failure stops at once and sets why to a message quoting the offending piece.
 */
#include "services/mqtt/publish_list.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace qvl::mqtt {

namespace {

bool isChannelWord(std::string_view word) {
  // A channel word is 1 to 12 letters, digits or underscores.
  if (word.empty() || word.size() > 12)
    return false;
  for (char c : word)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
      return false;
  return true;
}

bool isDigits(std::string_view word) {
  // At most 9 digits, so the value fits a long for atol and the range check that follows.
  if (word.empty() || word.size() > 9)
    return false;
  for (char c : word)
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return false;
  return true;
}

} // namespace

bool parseInterval(std::string_view text, uint32_t &ms) {
  size_t unitAt = 0;
  // The number part is the leading digits and dots, and what follows is the unit: "0.5s" splits
  // into "0.5" and "s", "250ms" into "250" and "ms". A minus sign ends the number at once, so
  // negative intervals fail as empty.
  while (unitAt < text.size() && (std::isdigit(static_cast<unsigned char>(text[unitAt])) || text[unitAt] == '.'))
    ++unitAt;
  std::string number(text.substr(0, unitAt));
  std::string_view unit = text.substr(unitAt);
  // A lone "." or no digits is refused; strtod must then read the whole part, so "1.2.3" fails.
  if (number.empty() || number == ".")
    return false;
  char *end = nullptr;
  errno = 0;
  double value = std::strtod(number.c_str(), &end);
  if (errno != 0 || end != number.c_str() + number.size() || !std::isfinite(value))
    return false;
  // No unit means seconds; e.g. "0.5s" gives 500, "2" gives 2000 and "1.5m" gives 90000.
  double scale = unit.empty() || unit == "s" ? 1000.0 : unit == "ms" ? 1.0 : unit == "m" ? 60000.0 : unit == "h" ? 3600000.0 : -1;
  if (scale < 0)
    return false;
  double total = value * scale;
  // More than a day (86400000 ms) is refused, which also keeps the value within uint32_t.
  if (total > 86400000.0)
    return false;
  // Rounded to the nearest millisecond, so "0.0004s" gives 0, which parsePublishList then refuses.
  ms = static_cast<uint32_t>(std::llround(total));
  return true;
}

bool parsePublishList(std::string_view text, PublishList &out, std::string &why) {
  // out is reset first so that fields from a previous call do not survive into a failed or partial
  // parse.
  out = PublishList{};
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    why = "'" + std::string(text) + "' names no channels (DEVICE:CHANNEL,...)";
    return false;
  }
  std::string_view device = text.substr(0, colon);
  // Device numbers run from 0 to 32767 so they fit int16_t.
  if (!isDigits(device) || std::atol(std::string(device).c_str()) > 32767) {
    why = "'" + std::string(device) + "' is not a device number";
    return false;
  }
  out.device = static_cast<int16_t>(std::atol(std::string(device).c_str()));
  std::string_view rest = text.substr(colon + 1);
  if (size_t at = rest.find('@'); at != std::string_view::npos) {
    if (!parseInterval(rest.substr(at + 1), out.intervalMs) || out.intervalMs == 0) {
      why = "'" + std::string(rest.substr(at + 1)) + "' is not an interval (for example 0.5s, 250ms, 10)";
      return false;
    }
    rest = rest.substr(0, at);
  }
  // A dash makes the rest a range, kept as text; both ends must be digits, as in "30500-30519".
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    std::string_view first = rest.substr(0, dash), last = rest.substr(dash + 1);
    if (!isDigits(first) || !isDigits(last)) {
      why = "'" + std::string(rest) + "' is not a range of full channel numbers";
      return false;
    }
    out.range = std::string(rest);
    return true;
  }
  size_t start = 0;
  // Testing start <= rest.size() lets an empty last word be checked, so "3:" or a trailing comma
  // fails as an empty channel name.
  while (start <= rest.size()) {
    size_t comma = rest.find(',', start);
    std::string_view word = rest.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!isChannelWord(word)) {
      why = "'" + std::string(word) + "' is not a channel name or number";
      return false;
    }
    out.channels.emplace_back(word);
    if (comma == std::string_view::npos)
      break;
    start = comma + 1;
  }
  return true;
}

bool parsePublishLists(std::string_view text, std::vector<PublishList> &out, std::string &why) {
  out.clear();
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
      ++i;
    size_t end = i;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])))
      ++end;
    // Runs of whitespace produce no empty lists.
    if (end > i) {
      PublishList list;
      if (!parsePublishList(text.substr(i, end - i), list, why))
        return false;
      out.push_back(std::move(list));
    }
    i = end;
  }
  return true;
}

} // namespace qvl::mqtt
