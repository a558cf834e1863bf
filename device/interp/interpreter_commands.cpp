#include "device/interp/interpreter_commands.h"

#include <cctype>
#include <cstdlib>
#include <string>

#include "device/device.h"
#include "device/interp/outcome.h"
#include "device/interp/reply.h"

namespace qvl::dev {

int16_t helpCommand(Device &device, int mode, int arguments, Words &words) {
  if (mode == kHelp)
    return answerHelp(device, "%sHELP {[ command | macro ]}");
  if (arguments > 0) {
    Words asked = words.from(1);
    dispatch(device, kHelp, asked);
    return recordOutcome(device, code::kOk);
  }
  std::string list(helpPrefix(device));
  bool first = true;
  for (const CommandEntry &entry : device.commands) {
    if (!first)
      list += ' ';
    list += entry.keyword;
    first = false;
  }
  appendItem(device, list, kFirst);
  appendItem(device, "-", kLast); // the macro list, always empty
  return recordOutcome(device, code::kOk);
}

int16_t commentCommand(Device &device, int mode, int arguments, Words &words) {
  if (mode == kHelp)
    return answerHelp(device, "%sCOMMENT text");
  if (device.options.echo) {
    std::string echo = "COM";
    for (int i = 1; i <= arguments; ++i)
      echo += " " + words[static_cast<size_t>(i)];
    appendItem(device, echo, kOnly);
  }
  return recordOutcome(device, code::kOk);
}

int16_t errorsCommand(Device &device, int mode, int arguments, Words &words) {
  if (mode == kHelp)
    return answerHelp(device, "%sERRORS {KEEP}");
  std::string text = device.options.echo ? "ERR " : "";
  text += std::to_string(device.outcomes.failures) + " " + std::to_string(device.outcomes.lastFailure);
  appendItem(device, text, kOnly);
  if (arguments > 0 && std::toupper(static_cast<unsigned char>(words[1][0])) != 'K') {
    device.outcomes.failures = 0;
    device.outcomes.lastFailure = 0;
  }
  return recordOutcome(device, code::kOk);
}

int16_t reportCommand(Device &device, int mode, int arguments, Words &words) {
  if (mode == kHelp)
    return answerHelp(device, "%sREPORT {level}");
  int level = arguments > 0 && std::atoi(words[1].c_str()) == 1 ? 1 : 0;
  std::string text = device.options.echo ? "REP " + std::to_string(level) + " " : "";
  text += std::to_string(device.outcomes.last);
  if (level == 1) {
    text += " " + std::to_string(device.names.size()) + " 0 0";
    if (device.options.details)
      text += " (H=0 S=0)";
  }
  appendItem(device, text, kOnly);
  return recordOutcome(device, code::kOk);
}

namespace {
constexpr CommandEntry kEntries[] = {
    {"COM", commentCommand}, {"ERR", errorsCommand}, {"HEL", helpCommand}, {"REP", reportCommand},
};
} // namespace

std::span<const CommandEntry> interpreterCommands() { return kEntries; }

} // namespace qvl::dev
