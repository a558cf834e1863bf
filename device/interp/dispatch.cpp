#include "device/interp/dispatch.h"

#include <cctype>
#include <string>

#include "device/device.h"
#include "device/interp/outcome.h"
#include "device/interp/reply.h"

namespace qvl::dev {

namespace {

bool matches(const char *keyword, const std::string &word) {
  if (word.size() < 3)
    return false;
  for (int i = 0; i < 3; ++i)
    if (std::toupper(static_cast<unsigned char>(word[static_cast<size_t>(i)])) != keyword[i])
      return false;
  return true;
}

int16_t unknownCommand(Device &device, int mode, const std::string &word) {
  if (mode == kHelp) {
    appendItem(device, "No Help available on " + word, kOnly);
    return recordOutcome(device, code::kOk);
  }
  if (matches("END", word))
    return recordOutcome(device, code::kEndOutsideMacro);
  appendItem(device, "Unrecognised command " + word.substr(0, 10), kOnly);
  return recordOutcome(device, code::kUnrecognised);
}

} // namespace

int16_t dispatch(Device &device, int mode, Words &words) {
  for (const CommandEntry &entry : device.commands)
    if (matches(entry.keyword, words[0]))
      return entry.handler(device, mode, words.arguments(), words);
  // The macro list would be searched here; no command of this device defines macros.
  return unknownCommand(device, mode, words[0]);
}

} // namespace qvl::dev
