/*
 * Builds the about text one line per field: the command set's type and version, the fixed version
 * line, the handler description and the makers' notice.
 */
#include "device/host/about.h"

#include "device/interp/settings.h"

namespace qvl::dev {

std::string aboutText() {
  std::string text = "About QVL Device\n";
  text += std::string("Command set : ") + kSoftwareType + " " + kSoftwareVersion + "\n";
  text += "WinApp Device  Version 6.02\n";
  text += std::string("Handlers: ") + kHandlerDescription + "\n";
  text += std::string(kMakersNotice) + "\n";
  return text;
}

} // namespace qvl::dev
