/*
 * Reads MaxShelveMinutes from the [Alarms] section and stores it in options as milliseconds; an
 * absent or empty key leaves options as they are and succeeds.
 */
#include "services/alarms/alarm_settings.h"

#include <charconv>
#include <cmath>

#include "platform/ini.h"

namespace qvl::alarms {

bool readAlarmOptions(const IniFile &ini, Options &options, std::string &why) {
  constexpr double kMostMinutes = 366.0 * 24 * 60;
  std::optional<std::string> v = ini.value("Alarms", "MaxShelveMinutes");
  if (!v || v->empty())
    return true;
  double minutes = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), minutes);
  // The text must parse whole, be above 0 (which also rejects NaN), be at most 366 days, and round
  // to at least 1 ms; 0.5 gives 30000 ms, and 0.00000001 rounds to 0 and is rejected.
  if (ec != std::errc() || end != v->data() + v->size() || !(minutes > 0) || minutes > kMostMinutes ||
      std::llround(minutes * 60000) < 1) {
    why = "[Alarms] MaxShelveMinutes=" + *v + " is not a number of minutes above 0 and at most a year";
    return false;
  }
  options.maxShelveMs = std::llround(minutes * 60000);
  return true;
}

} // namespace qvl::alarms
