// LIMITS: the lower and upper limits of channels' values, as their module types give them.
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

constexpr int kPerItem = 5;

// Reads the lower limit, then the upper limit, through the type's read operation. The first
// failing read's code is returned and text is left unchanged; on success text is "lower upper".
int16_t limitText(ChannelDevice &device, uint16_t channel, std::string &text) {
  const ModuleType &type = device.channels.typeOf(channel);
  if (type.ops.read == nullptr)
    return code::kLimitsCannotRead;
  ChannelRecord &record = *device.channels.record(channel);
  ReadValue lower, upper;
  if (int16_t rc = type.ops.read(device, type, channel, record, lower, readcode::kLowerLimit); rc != code::kOk)
    return rc;
  if (int16_t rc = type.ops.read(device, type, channel, record, upper, readcode::kUpperLimit); rc != code::kOk)
    return rc;
  text = lower.text + " " + upper.text;
  return code::kOk;
}

} // namespace

int16_t limitsCommand(ChannelDevice &device, int mode, int, Words &words) {
  if (mode == kHelp)
    return answerHelp(device, "%sLIMITS [ chname | chnum{-chnum} ]");
  Resolved where = resolveSpecifier(device, words[1]);
  int16_t rc = code::kOk;
  uint16_t channel = kNoChannel, last = 0;
  // A single channel must itself be readable. A range starts at its first readable channel, and a
  // range with none gives kLimitsUnreadable.
  switch (where.code) {
  case code::kOneChannel:
    channel = last = where.first;
    if (!readable(device, channel))
      rc = code::kLimitsUnreadable;
    break;
  case code::kRange:
    last = where.last;
    channel = firstReadable(device, where.first, last);
    if (channel == kNoChannel)
      rc = code::kLimitsUnreadable;
    break;
  case code::kUnknownName: rc = code::kLimitsUnknownName; break;
  case code::kEmptyRange: rc = code::kLimitsEmptyRange; break;
  default: rc = code::kLimitsInvalid; break;
  }
  int flags = kFirst;
  std::string line;
  int inLine = 0;
  while (rc == code::kOk && channel != kNoChannel) {
    std::string text;
    rc = limitText(device, channel, text);
    if (rc != code::kOk)
      break;
    // Looks one readable channel ahead, so that the current item can carry kLast. At the range's
    // last channel nothing follows.
    uint16_t following = channel < last ? firstReadable(device, device.channels.next(channel), last) : kNoChannel;
    bool lastOne = following == kNoChannel;
    if (device.options.echo) {
      appendItem(device, "LIM " + fullChannel(device, channel) + " " + text, flags | (lastOne ? kLast : 0));
      flags = 0;
    } else {
      line += text;
      // Without echo, the pairs are grouped five to an item. Example: seven readable channels give
      // one item of five pairs, then one of two flagged kLast.
      if (lastOne || ++inLine == kPerItem) {
        appendItem(device, line, flags | (lastOne ? kLast : 0));
        flags = 0;
        line.clear();
        inLine = 0;
      } else {
        line += ' ';
      }
    }
    channel = following;
  }
  // A failure partway through the range adds the failure item with whatever flags remain. Once an
  // item has gone out, flags is 0, so the failure item does not claim kFirst.
  if (rc != code::kOk)
    appendItem(device, "LIMITS failed", flags | kLast);
  return recordOutcome(device, rc);
}

} // namespace qvl::dev
