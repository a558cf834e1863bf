#include "device/interp/interpreter.h"

#include "device/device.h"
#include "device/interp/dispatch.h"
#include "device/interp/outcome.h"

namespace qvl::dev {

void startInterpreter(Device &device) {
  device.options = Options{};
  device.outcomes = Outcomes{};
  device.settings = Settings{};
  device.prefix = "0";
  device.names.clear();
  device.services.clear();
  // Type states (monitor links) point into the records, so they go first.
  device.typeStates.clear();
  for (ModuleSlot &slot : device.channels.slots)
    slot = ModuleSlot{};
  device.reply.begin();
}

void executeLine(Device &device, std::string_view line) {
  std::string copy(line.substr(0, kCommandMax));
  // The copy ends at the first NUL, as the command text always did.
  if (size_t nul = copy.find('\0'); nul != std::string::npos)
    copy.resize(nul);
  device.reply.begin();
  Words words;
  if (split(copy, device.settings.commandSeparators, words) != code::kOk)
    return;
  dispatch(device, kExecute, words);
}

std::string routerReply(Device &device) {
  const std::string &text = device.reply.text();
  if (text.size() <= kRouterReplyMax && !device.reply.overflowed())
    return text;
  device.outcomes.last = code::kReplyTooLong;
  device.outcomes.lastFailure = code::kReplyTooLong;
  ++device.outcomes.failures;
  device.reply.begin();
  appendItem(device, "ERROR " + std::to_string(code::kReplyTooLong), kOnly);
  return device.reply.text();
}

} // namespace qvl::dev
