// SHOW: a channel's attributes, all of them or those asked for.
#include "device/channels/attributes.h"
#include "device/channels/channel_commands.h"
#include "device/channels/channel_device.h"
#include "device/channels/specifier.h"
#include "device/interp/outcome.h"
#include "device/interp/reply.h"

namespace qvl::dev {

int16_t showCommand(ChannelDevice &device, int mode, int arguments, Words &words) {
  if (mode == kHelp)
    return answerHelp(device, "%sSHOW [ chname | chnum ] {attribute} ...");
  Resolved where = resolveSpecifier(device, words[1]);
  // Only one channel can be shown. A range, an empty range or an unknown name all give
  // kShowNotOne.
  int16_t rc = where.code == code::kOneChannel       ? code::kOk
               : where.code == code::kInvalidChannel ? code::kShowInvalid
                                                     : code::kShowNotOne;
  ChannelRecord *record = rc == code::kOk ? device.channels.record(where.first) : nullptr;
  // A channel that resolves but has no record counts as invalid.
  if (rc == code::kOk && record == nullptr)
    rc = code::kShowInvalid;
  if (rc == code::kOk && record->reserved())
    rc = code::kShowReserved;
  // With no attribute arguments every attribute is shown. Otherwise the mask is the union of the
  // bits of each argument's first letter.
  uint16_t mask = arguments < 2 ? attr::kAll : 0;
  // The scan stops at the first letter attributeBit does not know, and then no attributes are
  // shown.
  for (int i = 2; i <= arguments && rc == code::kOk; ++i) {
    uint16_t bit = attributeBit(words[static_cast<size_t>(i)][0]);
    if (bit == 0)
      rc = code::kShowUnknownLetter;
    mask |= bit;
  }
  if (rc != code::kOk) {
    appendItem(device, "SHOW failed", kOnly);
    return recordOutcome(device, rc);
  }
  // The reply is the channel's full number followed by the chosen attributes. Echo adds a "SHO "
  // lead.
  std::string text = device.options.echo ? "SHO " : "";
  text += fullChannel(device, where.first);
  appendAttributes(device, where.first, *record, mask, text);
  appendItem(device, text, kOnly);
  return recordOutcome(device, code::kOk);
}

} // namespace qvl::dev
