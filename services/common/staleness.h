// When a value stops passing for a live one. Every value a service hands out carries the
// wall-clock time it was last read good (outcome 0 and a value); once that time is older
// than its channel's bound, the value is stale. The bound is, in this order: the
// channel's own (`Stale<n>=CH:MS,...` in the service's section of QVL.INI), the
// service's (`Stale=MS`), or three of the service's poll intervals for the channel,
// at least kMinStaleMs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qvl {
class IniFile;
}

namespace qvl::services {

inline constexpr int64_t kMinStaleMs = 10000;

class StaleBounds {
public:
  // Reads `Stale` and `Stale<n>` of section; a key that does not read as a bound is
  // reported in error (naming the key) and nullopt is returned.
  static std::optional<StaleBounds> read(const IniFile &ini, std::string_view section, std::string &error);

  // The service-wide bound (flag --stale), overriding the section's.
  void setDefault(int64_t ms) { defaultMs_ = ms; }
  // One channel's bound; channel names are matched as given (the device's names
  // are matched without regard to case).
  void set(int device, const std::string &channel, int64_t ms);

  // The bound of a channel that the service polls every pollMs.
  int64_t boundMs(int device, std::string_view channel, int64_t pollMs) const;
  // The same for a channel known by several words (its name and its full number): the
  // first word with a bound of its own decides; empty words are passed over.
  int64_t boundMs(int device, std::initializer_list<std::string_view> words, int64_t pollMs) const;

private:
  std::optional<int64_t> defaultMs_;
  std::map<std::pair<int, std::string>, int64_t> channels_;
};

// Whether a value last read good at goodMs (0: never) is stale at nowMs.
inline bool isStale(int64_t goodMs, int64_t nowMs, int64_t boundMs) {
  return goodMs <= 0 || nowMs - goodMs > boundMs;
}

// Parses a bound in milliseconds ("15000"); nullopt unless a positive integer.
std::optional<int64_t> parseStaleMs(std::string_view text);

} // namespace qvl::services
