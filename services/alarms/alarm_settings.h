// The [Alarms] section of QVL.INI, shared by every service that handles alarms:
// MaxShelveMinutes, the longest an operator may shelve an alarm (default 480, above 0
// and at most a year, fractions allowed).
#pragma once

#include <string>

#include "services/alarms/alarm_book.h"

namespace qvl {
class IniFile;
}

namespace qvl::alarms {

inline constexpr int64_t kDefaultMaxShelveMinutes = 480;

// Reads the section into options; false, with why naming the key, when a value does not
// read (options keep their defaults then).
bool readAlarmOptions(const IniFile &ini, Options &options, std::string &why);

} // namespace qvl::alarms
