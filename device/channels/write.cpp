// WRITE: one value to one channel.
#include "device/channels/channel_commands.h"
#include "device/channels/channel_device.h"
#include "device/channels/specifier.h"
#include "device/channels/values.h"
#include "device/interp/outcome.h"
#include "device/interp/reply.h"

namespace qvl::dev {

int16_t writeCommand(ChannelDevice &device, int mode, int arguments, Words &words) {
  if (mode == kHelp)
    return answerHelp(device, "%sWRITE [ chname | chnum ] value");
  Resolved where = resolveSpecifier(device, words[1]);
  int16_t rc;
  // words[2] is read only when a value argument is present.
  if (where.code == code::kOneChannel)
    rc = arguments < 2 ? code::kNoValue : writeChannel(device, where.first, words[2]);
  else
    rc = where.code == code::kInvalidChannel ? code::kWriteInvalid : code::kWriteNotOne;
  // Without echo, no item is added and only the outcome is recorded. On success words[2] exists,
  // because a missing value fails above.
  if (device.options.echo)
    appendItem(device, rc == code::kOk ? "WRI " + words[1] + " " + words[2] : std::string("WRITE failed"), kOnly);
  return recordOutcome(device, rc);
}

} // namespace qvl::dev
