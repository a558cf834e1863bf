// DESCRIBE: what a channel accepts, in the words of its module type.
#include "device/channels/attributes.h"
#include "device/channels/channel_commands.h"
#include "device/channels/channel_device.h"
#include "device/channels/specifier.h"
#include "device/interp/outcome.h"
#include "device/interp/reply.h"

namespace qvl::dev {

int16_t describeCommand(ChannelDevice &device, int mode, int, Words &words) {
  if (mode == kHelp)
    return answerHelp(device, "%sDESCRIBE [ chname | chnum ]");
  Resolved where = resolveSpecifier(device, words[1]);
  // Only one channel is accepted. An invalid specifier gives kDescribeInvalid, and every other
  // specifier result gives kDescribeNotOne.
  int16_t rc = where.code == code::kOneChannel       ? code::kOk
               : where.code == code::kInvalidChannel ? code::kDescribeInvalid
                                                     : code::kDescribeNotOne;
  std::string text;
  if (rc == code::kOk) {
    // The reply begins with the full channel number and a space, and the type's describe appends
    // to it. A type with no describe leaves only the number.
    text = fullChannel(device, where.first) + " ";
    const ModuleType &type = device.channels.typeOf(where.first);
    if (type.ops.describe)
      rc = type.ops.describe(device, type, where.first, text);
  }
  // DESCRIBE replies whatever the echo option says. Echo only adds the "DES " prefix.
  if (rc != code::kOk)
    appendItem(device, "DESCRIBE failed", kOnly);
  else
    appendItem(device, (device.options.echo ? "DES " : "") + text, kOnly);
  return recordOutcome(device, rc);
}

} // namespace qvl::dev
