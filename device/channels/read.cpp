// READ and AREAD: the values of one channel or a range; AREAD adds the marks of the
// alarms that monitor channels raise on the values read.
#include <cctype>

#include "device/channels/attributes.h"
#include "device/channels/channel_commands.h"
#include "device/channels/channel_device.h"
#include "device/channels/specifier.h"
#include "device/channels/values.h"
#include "device/interp/outcome.h"
#include "device/interp/reply.h"

namespace qvl::dev {

namespace {

// For AREAD, a channel that is not itself a monitor is offered to each module type in turn. The
// first type whose watches accepts it reads it through watchedRead. READ, and channels no type
// watches, get the plain readOne value.
int16_t readForCommand(ChannelDevice &device, bool alarms, uint16_t channel, uint16_t position, std::string &text) {
  const ChannelRecord *record = device.channels.record(channel);
  if (alarms && record != nullptr && record->mode != kModeMonitor)
    for (const ModuleType &type : device.channels.types)
      if (type.ops.watches && type.ops.watchedRead && type.ops.watches(device, channel))
        return type.ops.watchedRead(device, channel, position, text);
  return readOne(device, channel, position, text);
}

} // namespace

int16_t readCommand(ChannelDevice &device, int mode, int, Words &words) {
  // READ and AREAD share this handler, so the keyword's first letter tells them apart.
  bool alarms = std::toupper(static_cast<unsigned char>(words[0][0])) == 'A';
  const char *name = alarms ? "AREAD" : "READ";
  if (mode == kHelp)
    return answerHelp(device, alarms ? "%sAREAD [ chname | chnum{-chnum} ]" : "%sREAD [ chname | chnum{-chnum} ]");
  Resolved where = resolveSpecifier(device, words[1]);
  int16_t rc = code::kOk;
  uint16_t channel = kNoChannel, last = 0, position = 0;
  switch (where.code) {
  // A single channel keeps position 0, and position is also passed on as the read code.
  case code::kOneChannel:
    channel = where.first;
    last = where.first;
    if (!readable(device, channel))
      rc = code::kUnreadable;
    break;
  case code::kRange:
    // A range numbers its values from 1, and that position also drives the grouping by fives
    // below.
    position = 1;
    last = where.last;
    channel = firstReadable(device, where.first, last);
    if (channel == kNoChannel)
      rc = code::kUnreadable;
    break;
  case code::kUnknownName: rc = code::kReadUnknownName; break;
  case code::kEmptyRange: rc = code::kReadEmptyRange; break;
  default: rc = code::kReadInvalid; break;
  }
  // A specifier or readability failure sends a lone "failed" item before anything is read.
  if (rc != code::kOk) {
    appendItem(device, std::string(name) + " failed", kOnly);
    return recordOutcome(device, rc);
  }
  std::string line;
  int flags = kFirst;
  while (channel != kNoChannel) {
    std::string value;
    rc = readForCommand(device, alarms, channel, position, value);
    // On a read failure, the values gathered so far in line go out with " failed" appended, and
    // that item closes the reply.
    if (rc != code::kOk) {
      appendItem(device, line + name + " failed", flags | kLast);
      return recordOutcome(device, rc);
    }
    // The next readable channel that does not pass last. For a single channel, last equals
    // channel, so channel + 1 > last and the loop runs once.
    uint16_t following = channel + 1u <= last ? firstReadable(device, device.channels.next(channel), last) : kNoChannel;
    bool lastOne = following == kNoChannel;
    if (device.options.echo) {
      // With echo on, each value is its own item, tagged with its channel.
      appendItem(device, std::string(alarms ? "ARE " : "REA ") + fullChannel(device, channel) + " " + value,
                 flags | (lastOne ? kLast : 0));
      flags = 0;
    } else {
      line += value;
      // Without echo, values are joined by spaces and sent in groups. A range flushes after
      // positions 5, 10 and so on, e.g. positions 1–5 form the first item. A single channel
      // (position 0) flushes only because it is the last one.
      if (lastOne || (position % 5 == 0 && position != 0)) {
        appendItem(device, line, flags | (lastOne ? kLast : 0));
        flags = 0;
        line.clear();
      } else {
        line += ' ';
      }
    }
    channel = following;
    ++position;
  }
  return recordOutcome(device, code::kOk);
}

} // namespace qvl::dev
