// The device-wide settings that CCONFIG changes and DCONFIG reports. Three of them act
// inside the device: the command-part separators (cp) split command lines, the
// reply-part separator (rp) joins the words inside reply items, and FI changes the
// device prefix (kept with the channel table). The rest are kept and reported only.
#pragma once

#include <cstdint>
#include <string>

namespace qvl::dev {

struct LineGroup {
  uint16_t baud = 9600;
  char letter = 'N';
  bool x = false;
  uint8_t e = 0; // bit 0 first flag, bit 1 second flag
};

struct Settings {
  LineGroup p;
  LineGroup q;
  std::string cs;
  std::string cp = " ,";
  std::string ct = "\r\n";
  std::string rs;
  std::string rp = " ";
  std::string re = "&\r\n";
  std::string rc;
  std::string rt = "\r\n";
  int16_t ga = -1;
  std::string ht = "SerQVL";
  std::string hv = "5.00";
  std::string se = "WIN3APP";
};

constexpr const char *kSoftwareType = "QVL";
constexpr const char *kSoftwareVersion = "5.02";

} // namespace qvl::dev
