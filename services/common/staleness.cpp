/*
 * Reads staleness bounds from an INI section and picks the bound that applies to a channel.
 * StaleBounds::read looks at keys starting with "Stale" in any case. Plain Stale sets the default,
 * and Stale<n> gives channel bounds for device n. The first key that does not read ends reading
 * with nullopt and an error naming it. Channel names are stored upper-cased, so lookups ignore
 * case. boundMs tries the channel words, then the default, then three poll intervals, at least
 * kMinStaleMs.
 */
#include "services/common/staleness.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/ini.h"

namespace qvl::services {
namespace {

std::string upper(std::string_view text) {
  std::string out(text);
  for (char &c : out)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

// Both sides are upper-cased, so "staleX" starts with "Stale".
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && upper(text.substr(0, prefix.size())) == upper(prefix);
}

// "CH:MS,CH:MS" of device; false at the first pair that does not read.
bool readChannels(StaleBounds &bounds, int device, std::string_view list) {
  // Splits on commas: "PT1:5000, FT2 : 2000" sets PT1 to 5000 and FT2 to 2000. An empty piece, as
  // in a trailing comma, has no colon and fails the list; an empty value sets nothing and
  // succeeds.
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view pair = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    // The last colon splits name from time, so a name containing colons keeps them; a pair without
    // a colon, or with nothing before it, fails.
    size_t colon = pair.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
      return false;
    std::optional<int64_t> ms = parseStaleMs(trim(pair.substr(colon + 1)));
    if (!ms)
      return false;
    bounds.set(device, std::string(trim(pair.substr(0, colon))), *ms);
  }
  return true;
}

} // namespace

std::optional<int64_t> parseStaleMs(std::string_view text) {
  int64_t ms = 0;
  // The whole text must be digits forming a positive number: leading spaces, "0" and "-5" give
  // nullopt.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc{} || end != text.data() + text.size() || ms <= 0)
    return std::nullopt;
  return ms;
}

std::optional<StaleBounds> StaleBounds::read(const IniFile &ini, std::string_view section, std::string &error) {
  StaleBounds bounds;
  for (const std::string &key : ini.keys(section)) {
    if (!startsWithNoCase(key, "Stale"))
      continue;
    std::string value = ini.value(section, key).value_or("");
    // Drops the five letters of "Stale"; the rest must be empty or a non-negative device number,
    // so "Stale12" means device 12 and "StaleX" is an error.
    std::string_view rest = std::string_view(key).substr(5);
    if (rest.empty()) {
      std::optional<int64_t> ms = parseStaleMs(value);
      if (!ms) {
        error = "Stale=" + value + " is not a time in milliseconds";
        return std::nullopt;
      }
      // A later plain Stale key replaces an earlier one.
      bounds.defaultMs_ = *ms;
      continue;
    }
    int device = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), device);
    if (ec != std::errc{} || end != rest.data() + rest.size() || device < 0) {
      error = key + " is not Stale or Stale<device>";
      return std::nullopt;
    }
    if (!readChannels(bounds, device, value)) {
      error = key + "=" + value + " is not a list of CHANNEL:MILLISECONDS";
      return std::nullopt;
    }
  }
  return bounds;
}

void StaleBounds::set(int device, const std::string &channel, int64_t ms) {
  channels_[{device, upper(channel)}] = ms;
}

int64_t StaleBounds::boundMs(int device, std::string_view channel, int64_t pollMs) const {
  return boundMs(device, {channel}, pollMs);
}

int64_t StaleBounds::boundMs(int device, std::initializer_list<std::string_view> words, int64_t pollMs) const {
  for (std::string_view word : words) {
    // Empty words are skipped without a lookup.
    auto it = word.empty() ? channels_.end() : channels_.find({device, upper(word)});
    if (it != channels_.end())
      return it->second;
  }
  if (defaultMs_)
    return *defaultMs_;
  // With no channel bound and no default, pollMs 2000 gives max(6000, 10000) = 10000, and pollMs
  // 5000 gives 15000.
  return std::max(3 * pollMs, kMinStaleMs);
}

} // namespace qvl::services
