// ESCAPE: passes a module-specific function with its data words to a channel's module.
#include <string>

#include "device/channels/attributes.h"
#include "device/channels/channel_device.h"
#include "device/channels/specifier.h"
#include "device/commands/commands.h"
#include "device/interp/outcome.h"
#include "device/interp/reply.h"

namespace qvl::dev {

namespace {
// The function word and its data words, joined with single spaces, are cut to this many characters
// before they reach the module.
constexpr size_t kArgumentMax = 60;
constexpr int16_t kReplyRoom = 100;
} // namespace

int16_t escapeCommand(ChannelDevice &device, int mode, int arguments, Words &words) {
  if (mode == kHelp)
    return answerHelp(device, "%sESCAPE [ chname | chnum ] function {data} ...");
  Resolved where = resolveSpecifier(device, words[1]);
  int16_t rc = code::kOk;
  // The checks form one else-if chain, so only the first failure counts: a bad specifier, then a
  // name or range that is not one channel, then a missing function word, then a module type
  // without a control operation.
  if (where.code == code::kInvalidChannel)
    rc = code::kEscapeInvalid;
  else if (where.code != code::kOneChannel)
    rc = code::kEscapeNotOne;
  else if (arguments < 2)
    rc = code::kEscapeFunction;
  else if (device.channels.typeOf(where.first).ops.control == nullptr)
    rc = code::kEscapeNotSupported;
  std::string answer = "OK";
  if (rc == code::kOk) {
    std::string text = words[2];
    // Example: "ESCAPE 5 GAIN 3 4" has four arguments, so text is "GAIN 3 4" and count is 4 - 2 =
    // 2, the number of data words after the function.
    for (int i = 3; i <= arguments; ++i)
      text += " " + words[static_cast<size_t>(i)];
    if (text.size() > kArgumentMax)
      text.resize(kArgumentMax);
    ControlRequest request;
    request.code = request::kEscape;
    request.count = static_cast<int16_t>(arguments - 2);
    request.size = kReplyRoom;
    // The pointer is into text, which lives until control returns.
    request.text = text.c_str();
    request.reply = &answer;
    const ModuleType &type = device.channels.typeOf(where.first);
    rc = type.ops.control(device, type, where.first, device.channels.record(where.first), request);
    if (rc == code::kNotSupported)
      rc = code::kEscapeNotSupported;
    // The module's answer has the room the request gave it.
    if (answer.size() >= static_cast<size_t>(kReplyRoom))
      answer.resize(kReplyRoom - 1);
    if (answer.empty())
      answer = "OK";
  }
  // On failure the module's answer is dropped and only the fixed failure item goes out.
  if (rc != code::kOk)
    appendItem(device, "ESCAPE failed", kOnly);
  else
    appendItem(device, (device.options.echo ? "ESC " + fullChannel(device, where.first) + " " : "") + answer, kOnly);
  return recordOutcome(device, rc);
}

} // namespace qvl::dev
