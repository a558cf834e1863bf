// MONITORS: the monitors that watch, are, or drive the channels asked about.
// BSTREAM: asks a channel's module to start a block stream.
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "device/channels/attributes.h"
#include "device/channels/channel_device.h"
#include "device/channels/specifier.h"
#include "device/commands/commands.h"
#include "device/interp/outcome.h"
#include "device/interp/reply.h"
#include "device/monitor/monitor.h"

namespace qvl::dev {

namespace {

// The largest size accepted for minpac and maxpac.
constexpr int kLargestPacket = 32766;
// The stream notification message that the requests name; there is no window to name,
// so its handle is 0.
constexpr int16_t kStreamMessage = 1025;

// A decimal number as "%d" reads it, taken as 16 bits, within 1 to the largest packet.
bool packetSize(const std::string &word, int16_t &size) {
  int value = 0;
  if (std::sscanf(word.c_str(), "%d", &value) != 1)
    return false;
  // The value is cut to 16 bits before the range check. Example: 65537 becomes 1 and is accepted;
  // 40000 becomes negative and is refused.
  size = static_cast<int16_t>(value);
  return size >= 1 && size <= kLargestPacket;
}

} // namespace

int16_t monitorsCommand(ChannelDevice &device, int mode, int, Words &words) {
  if (mode == kHelp)
    return answerHelp(device, "%sMONITORS [ chname | chnum{-chnum} ]");
  Resolved where = resolveSpecifier(device, words[1]);
  int16_t rc = code::kOk;
  switch (where.code) {
  // A single channel is handled as a range of one.
  case code::kOneChannel: where.last = where.first; break;
  case code::kRange: break;
  case code::kUnknownName: rc = code::kMonitorsUnknownName; break;
  case code::kEmptyRange: rc = code::kMonitorsEmptyRange; break;
  default: rc = code::kMonitorsInvalid; break;
  }
  if (rc != code::kOk) {
    appendItem(device, "MONITORS failed", kOnly);
    return recordOutcome(device, rc);
  }
  std::string echo = device.options.echo ? "MON " : "";
  std::vector<std::string> items;
  std::vector<int16_t> reported;
  // For each channel of the range, the whole monitor link list is walked. A link matches when its
  // input, its own channel or its output is c.
  for (uint16_t c = where.first; c != kNoChannel && c <= where.last; c = device.channels.next(c)) {
    for (const MonitorLink *l = monitorState(device).head; l != nullptr; l = l->next) {
      uint16_t output = monitorOutput(device, l->channel);
      if (static_cast<uint16_t>(l->input) != c && static_cast<uint16_t>(l->channel) != c && output != c)
        continue;
      // reported holds the monitor channels already listed, so a monitor that touches several
      // channels of the range (say both its input and its output) gives only one item.
      bool known = false;
      for (int16_t m : reported)
        known = known || m == l->channel;
      if (known)
        continue;
      reported.push_back(l->channel);
      // Each item holds the input channel, the monitor channel, and the output channel, or N when
      // there is none.
      items.push_back(echo + fullChannel(device, static_cast<uint16_t>(l->input)) + " " +
                      fullChannel(device, static_cast<uint16_t>(l->channel)) + " " +
                      (output == kNoChannel ? std::string("N") : fullChannel(device, output)));
    }
  }
  if (items.empty())
    items.push_back(echo + "-");
  // Items are collected first so that the first can carry kFirst and the last kLast. A single item
  // carries both.
  for (size_t i = 0; i < items.size(); ++i)
    appendItem(device, items[i], (i == 0 ? kFirst : 0) | (i + 1 == items.size() ? kLast : 0));
  return recordOutcome(device, code::kOk);
}

int16_t bstreamCommand(ChannelDevice &device, int mode, int arguments, Words &words) {
  if (mode == kHelp)
    return answerHelp(device, "%sBSTREAM chnum count minpac maxpac trigger");
  Resolved where = resolveSpecifier(device, words[1]);
  // BSTREAM adds no reply item; every result is given only through the recorded outcome.
  if (where.code != code::kOneChannel)
    return recordOutcome(device, code::kStreamChannel);
  unsigned long count = 0;
  if (std::sscanf(words[2].c_str(), "%lu", &count) != 1)
    return recordOutcome(device, code::kStreamCount);
  int16_t minimum = 0, maximum = 0;
  if (!packetSize(words[3], minimum))
    return recordOutcome(device, code::kStreamMinimum);
  // maxpac must be valid and not below minpac. Example: minpac 100 with maxpac 50 gives
  // kStreamMaximum.
  if (!packetSize(words[4], maximum) || maximum < minimum)
    return recordOutcome(device, code::kStreamMaximum);
  bool trigger = false;
  // The trigger word is optional and is off when absent. Only its first character is checked, so
  // "1x" counts as 1.
  if (arguments >= 5) {
    if (words[5][0] != '0' && words[5][0] != '1')
      return recordOutcome(device, code::kStreamTrigger);
    trigger = words[5][0] == '1';
  }
  const ModuleType &type = device.channels.typeOf(where.first);
  if (type.ops.control == nullptr)
    return recordOutcome(device, code::kStreamChannel);
  ChannelRecord *record = device.channels.record(where.first);
  // One request carries the packet sizes to both the trigger and the stream request; only code and
  // streamCount change between them.
  ControlRequest request;
  request.count = minimum;
  request.size = maximum;
  request.extra1 = 0;
  request.extra2 = kStreamMessage;
  // The trigger goes first, and a refused trigger stops before any stream request is sent.
  if (trigger) {
    request.code = request::kTrigger;
    if (type.ops.control(device, type, where.first, record, request) != code::kOk)
      return recordOutcome(device, code::kTriggerRefused);
  }
  request.code = request::kStream;
  request.streamCount = static_cast<uint32_t>(count);
  int16_t rc = type.ops.control(device, type, where.first, record, request);
  // Once a trigger was accepted, a module that does not support streams still gives success.
  if (rc == code::kNotSupported)
    rc = trigger ? code::kOk : code::kStreamNotSupported;
  return recordOutcome(device, rc);
}

} // namespace qvl::dev
