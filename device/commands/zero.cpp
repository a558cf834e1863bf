// ZERO: asks a channel's module to zero it, to report its zero setting, or to take one.
#include <cctype>
#include <cstdio>
#include <string>

#include "device/channels/attributes.h"
#include "device/channels/channel_device.h"
#include "device/channels/specifier.h"
#include "device/channels/values.h"
#include "device/commands/commands.h"
#include "device/interp/outcome.h"
#include "device/interp/reply.h"

namespace qvl::dev {

namespace {

// A type without a control operation and a module that answers kNotSupported both become
// kZeroNotSupported, so callers test one code.
int16_t sendZero(ChannelDevice &device, uint16_t channel, ControlRequest &request) {
  const ModuleType &type = device.channels.typeOf(channel);
  if (type.ops.control == nullptr)
    return code::kZeroNotSupported;
  int16_t rc = type.ops.control(device, type, channel, device.channels.record(channel), request);
  return rc == code::kNotSupported ? code::kZeroNotSupported : rc;
}

} // namespace

int16_t zeroCommand(ChannelDevice &device, int mode, int, Words &words) {
  if (mode == kHelp)
    return answerHelp(device, "%sZERO [ AUTO | SHOW | DEF ] [ chname | chnum{-chnum} ] {offset ratio}");
  // Failures before the channels are looked at add no item without echo.
  auto early = [&](int16_t rc) {
    if (device.options.echo)
      appendItem(device, "ZERO failed", kOnly);
    return recordOutcome(device, rc);
  };
  ControlRequest request;
  const char *modeWord = nullptr;
  // Only the first letter of the mode word counts, in any case.
  switch (std::toupper(static_cast<unsigned char>(words[1][0]))) {
  case 'A': request.code = request::kZeroAuto, modeWord = "AUTO"; break;
  case 'S': request.code = request::kZeroShow, modeWord = "SHOW"; break;
  case 'D': request.code = request::kZeroDefine, modeWord = "DEF"; break;
  default: return early(code::kZeroMode);
  }
  // DEF reads the offset from words[3] and the ratio from words[4]. The offset is kept as 16 bits
  // in count (70000 becomes 4464); the ratio goes in size.
  if (request.code == request::kZeroDefine) {
    unsigned offset = 0;
    int ratio = 0;
    if (std::sscanf(words[3].c_str(), "%u", &offset) != 1)
      return early(code::kZeroOffset);
    if (std::sscanf(words[4].c_str(), "%d", &ratio) != 1)
      return early(code::kZeroRatio);
    request.count = static_cast<int16_t>(static_cast<uint16_t>(offset));
    request.size = static_cast<int16_t>(ratio);
  }

  Resolved where = resolveSpecifier(device, words[2]);
  int16_t rc = code::kOk;
  switch (where.code) {
  case code::kOneChannel:
    // An unreadable channel fails without the module being asked.
    rc = unreadable(device, where.first) ? code::kZeroUnreadable : sendZero(device, where.first, request);
    break;
  case code::kRange:
    // Only AUTO may cover a range; SHOW or DEF on a range gives kZeroRange.
    if (request.code != request::kZeroAuto) {
      rc = code::kZeroRange;
      break;
    } else {
      int readable = 0, unsupported = 0;
      for (uint16_t c = where.first; c != kNoChannel && c <= where.last; c = device.channels.next(c)) {
        if (unreadable(device, c))
          continue;
        ++readable;
        // Each channel gets a fresh copy of the request, so one module's changes do not reach the
        // next.
        ControlRequest each = request;
        int16_t answer = sendZero(device, c, each);
        // Unsupported channels are counted and skipped; any other error stops the loop.
        if (answer == code::kZeroNotSupported) {
          ++unsupported;
        } else if (answer != code::kOk) {
          rc = answer;
          break;
        }
      }
      // Example: three readable channels that all answer unsupported give kZeroNotSupported; if
      // even one supports zeroing, the result is OK.
      if (rc == code::kOk && readable == 0)
        rc = code::kZeroUnreadable;
      else if (rc == code::kOk && unsupported == readable)
        rc = code::kZeroNotSupported;
    }
    break;
  case code::kUnknownName: rc = code::kZeroUnknownName; break;
  case code::kEmptyRange: rc = code::kZeroRange; break;
  default: rc = code::kZeroInvalid; break;
  }

  char answer[32] = "";
  // SHOW's answer comes from the count and size that the module wrote back into the request. The
  // offset is printed as an unsigned 16-bit value.
  if (rc == code::kOk && request.code == request::kZeroShow)
    std::snprintf(answer, sizeof answer, "%u %d", static_cast<unsigned>(static_cast<uint16_t>(request.count)),
                  static_cast<int>(request.size));
  if (device.options.echo) {
    std::string item = "ZERO failed";
    if (rc == code::kOk) {
      // The echo repeats the channel word as typed, not the resolved name.
      item = std::string("ZER ") + modeWord + " " + words[2];
      if (request.code == request::kZeroShow)
        item += std::string(" ") + answer;
      else if (request.code == request::kZeroDefine)
        item += " " + std::to_string(static_cast<uint16_t>(request.count)) + " " + std::to_string(request.size);
    }
    appendItem(device, item, kOnly);
  } else if (request.code == request::kZeroShow) {
    appendItem(device, rc == code::kOk ? std::string(answer) : std::string("ZERO failed"), kOnly);
  }
  return recordOutcome(device, rc);
}

} // namespace qvl::dev
