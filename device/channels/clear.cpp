// CLEAR: channels back to their module type's defaults, without names.
#include "device/channels/channel_commands.h"
#include "device/channels/channel_device.h"
#include "device/channels/specifier.h"
#include "device/interp/outcome.h"
#include "device/interp/reply.h"

namespace qvl::dev {

namespace {
// Drops the name first, then has the module type put every attribute (kAll) back to its default on
// the live record. A type without configure leaves the record untouched.
void clearOne(ChannelDevice &device, uint16_t channel, ChannelRecord &record) {
  device.names.remove(channel);
  const ModuleType &type = device.channels.typeOf(channel);
  if (type.ops.configure)
    type.ops.configure(device, type, channel, record, attr::kAll);
}
} // namespace

int16_t clearCommand(ChannelDevice &device, int mode, int, Words &words) {
  if (mode == kHelp)
    return answerHelp(device, "%sCLEAR [ chname | chnum{-chnum} ]");
  Resolved where = resolveSpecifier(device, words[1]);
  int16_t rc = code::kOk;
  switch (where.code) {
  // A single channel fails if it does not exist or is reserved, which a range never does.
  case code::kOneChannel: {
    ChannelRecord *record = device.channels.record(where.first);
    if (record == nullptr)
      rc = code::kClearInvalid;
    else if (record->reserved())
      rc = code::kClearReserved;
    else
      clearOne(device, where.first, *record);
    break;
  }
  case code::kRange:
    // Gaps and reserved channels are skipped silently, and a range succeeds even if nothing was
    // cleared. next gives kNoChannel past the last channel, which ends the loop. For example,
    // 105-203 clears the existing channels 105 to 199 and 200 to 203.
    for (uint16_t c = where.first; c != kNoChannel && c <= where.last; c = device.channels.next(c)) {
      ChannelRecord *record = device.channels.record(c);
      if (record != nullptr && !record->reserved())
        clearOne(device, c, *record);
    }
    break;
  case code::kUnknownName: rc = code::kClearUnknownName; break;
  case code::kEmptyRange: rc = code::kClearEmptyRange; break;
  default: rc = code::kClearInvalid; break;
  }
  // The echo repeats the specifier as typed. The outcome is recorded whether or not echo is on.
  if (device.options.echo)
    appendItem(device, rc == code::kOk ? "CLE " + words[1] : std::string("CLEAR failed"), kOnly);
  return recordOutcome(device, rc);
}

} // namespace qvl::dev
