// What of QVL.INI belongs to a device, so that a reload can tell which devices changed:
// its [Device<n>] section, the [SERQVL.<type>] section of each module type it names, and
// the definition file each of those names. And whether a QVL.INI is fit to reload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ini.h"

namespace qvl::route {

// The first line of text the profile reader would skip (not blank, not a ';' comment,
// not a [section] and not key=value inside a section), as "line N: why"; empty when
// every line reads.
std::string unreadableLine(std::string_view text);

// A device's configuration as one text: equal texts mean the device program would be
// started the same way. iniPath places relative definition files.
struct DeviceConfig {
  bool present = false; // QVL.INI has [Device<n>]
  std::string text;
  bool operator==(const DeviceConfig &) const = default;
};
DeviceConfig deviceConfig(const IniFile &ini, const std::string &iniPath, int16_t number);

// The numbers n of every [Device<n>] section, ascending.
std::vector<int16_t> configuredDevices(const IniFile &ini);

// QVL.INI read for a reload: the parsed file, or why it is refused (cannot be read,
// or a line the reader would skip).
struct IniRead {
  bool ok = false;
  IniFile ini;
  std::string why;
};
IniRead readForReload(const std::string &iniPath);

} // namespace qvl::route
