/*
 * Maps message ids to fixed texts and shows a message as one titled line through the log.
 */
#include "device/interp/messages.h"

#include "platform/log.h"

namespace qvl::dev {

std::string_view messageText(int id) {
  static constexpr std::string_view kTexts[] = {
      "",
      "Fatal Error - Unable to register window class. Restart Windows.",
      "Fatal Error - Unable to create window. Restart Windows.",
      "QVL.INI lists an unknown module in this device. Use Qvlconf to rebuild the device list.",
      "This QVL device will be loaded automatically when needed.",
      "Device number not specified",
      "Fatal Error - Unable to register private message. Restart Windows.",
      "Warning - Command lost in transit!",
      "Warning - Reply lost in transit!",
      "Fatal Error - Handler section failed to initialise.",
      "Warning - One or more channels failed to initialise.",
      "Error UnRegistering with QVLROUTE",
      "Error - Failed to register with QVLROUTE",
  };
  // Negative ids and ids past the table give an empty text rather than an error. Index 0 is empty
  // as well.
  if (id < 0 || id >= static_cast<int>(std::size(kTexts)))
    return {};
  return kTexts[id];
}

int showMessage(std::string_view title, int id) {
  // Id 0 means no message, so a start request's message field can be passed without testing it
  // first. The id is returned so the caller can pass it on as a result.
  if (id == 0)
    return 0;
  std::string_view text = messageText(id);
  // Texts are cut to 199 characters, as the string table load did.
  log::message(title, text.substr(0, 199));
  return id;
}

} // namespace qvl::dev
