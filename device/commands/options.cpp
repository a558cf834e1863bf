// COPTIONS and DOPTIONS: the echo (E), error-reply (A) and report-detail (D) options.
#include <cctype>
#include <string>

#include "device/channels/channel_device.h"
#include "device/commands/commands.h"
#include "device/interp/outcome.h"
#include "device/interp/reply.h"

namespace qvl::dev {

namespace {
} // namespace

int16_t coptionsCommand(ChannelDevice &device, int mode, int arguments, Words &words) {
  if (mode == kHelp)
    return answerHelp(device, "%sCOPTIONS option{=}value ...");
  // No arguments gives kOptionLetter. The loop stops at the first bad argument, and options
  // already set by earlier arguments stay set.
  int16_t rc = arguments == 0 ? code::kOptionLetter : code::kOk;
  std::string echo = "COP";
  for (int i = 1; i <= arguments && rc == code::kOk; ++i) {
    const std::string &arg = words[static_cast<size_t>(i)];
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(arg[0])));
    // "E=1" and "E1" are both accepted. Only the one character after the optional '=' is read, so
    // "E=10" sets E to 1.
    size_t at = arg.size() > 1 && arg[1] == '=' ? 2 : 1;
    char value = at < arg.size() ? arg[at] : '\0';
    bool *option = letter == 'A' ? &device.options.errors
                   : letter == 'D' ? &device.options.details
                   : letter == 'E' ? &device.options.echo
                                   : nullptr;
    if (option == nullptr)
      rc = code::kOptionLetter;
    else if (value != '0' && value != '1')
      rc = code::kOptionValue;
    else {
      *option = value == '1';
      // Each accepted setting is added to the echo in a fixed form. Example: "COPTIONS E=1 A0"
      // echoes "COP E=1 A=0".
      echo += std::string(" ") + letter + "=" + value;
    }
  }
  // Echo is tested after the loop, so "E=1" echoes its own command, while "E=0" turns echo off and
  // adds no item.
  if (device.options.echo)
    appendItem(device, rc == code::kOk ? echo : "COPTIONS failed", kOnly);
  return recordOutcome(device, rc);
}

int16_t doptionsCommand(ChannelDevice &device, int mode, int, Words &) {
  if (mode == kHelp)
    return answerHelp(device, "%sDOPTIONS");
  // The "DOP " lead appears exactly when echo is on, which is also exactly when E=1.
  std::string text = device.options.echo ? "DOP E=1" : "E=0";
  text += device.options.errors ? " A=1" : " A=0";
  text += device.options.details ? " D=1" : " D=0";
  appendItem(device, text, kOnly);
  return recordOutcome(device, code::kOk);
}

} // namespace qvl::dev
