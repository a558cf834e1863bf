// The device-wide settings that CCONFIG changes and DCONFIG reports. Three of them act
// inside the device: the command-part separators (cp) split command lines, the
// reply-part separator (rp) joins the words inside reply items, and FI changes the
// device prefix (kept with the channel table). The rest are kept and reported only.
#pragma once

#include <cstdint>
#include <string>

namespace qvl::dev {

// One line group (categories PB PP PX PE, and QB QP QX QE).
struct LineGroup {
  uint16_t baud = 9600;
  char letter = 'N';   // N or C
  bool xFlag = false;
  uint8_t eFlags = 0;  // bit 0 first flag, bit 1 second flag
};

// Each field's category is given; the byte strings hold at most 6 bytes.
struct Settings {
  LineGroup lineP;
  LineGroup lineQ;
  std::string commandTextS;               // CS
  std::string commandSeparators = " ,";   // CP: split command lines
  std::string commandTextT = "\r\n";      // CT
  std::string replyTextS;                 // RS
  std::string replySeparator = " ";       // RP: joins the words inside reply items
  std::string replyTextE = "&\r\n";       // RE
  std::string replyTextC;                 // RC
  std::string replyTextT = "\r\n";        // RT
  int16_t address = -1;                   // GA: -1 for none
  std::string handlerName = "SerQVL";     // HT
  std::string moduleVersion = "5.00";     // HV: of the serial instrument module
  std::string environment = "WIN3APP";    // SE
};

constexpr const char *kSoftwareType = "QVL";
constexpr const char *kSoftwareVersion = "5.02";

} // namespace qvl::dev
