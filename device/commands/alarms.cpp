// ALARMS: the alarms that monitor channels hold tripped, counted or listed.
#include <cctype>
#include <cstdlib>
#include <string>

#include "device/channels/attributes.h"
#include "device/channels/channel_device.h"
#include "device/commands/commands.h"
#include "device/interp/outcome.h"
#include "device/interp/reply.h"
#include "device/monitor/monitor.h"

namespace qvl::dev {

namespace {

// The limit used for the listings when no maximum is given.
constexpr long kNoMax = 9999;

struct Listing {
  std::string text;
  long entries = 0;
  long max;
  // The listing counts entries as they are added and reports full once it reaches max.
  bool full() const { return entries >= max; }
  void add(const std::string &entry) {
    if (entries++ > 0)
      text += ' ';
    text += entry;
  }
};

} // namespace

int16_t alarmsCommand(ChannelDevice &device, int mode, int arguments, Words &words) {
  if (mode == kHelp)
    return answerHelp(device, "%sALARMS [ T | M | N | C ] {max}");
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(words[1][0])));
  // A maximum that is not a number parses as 0, which M, N and C reject. T ignores the maximum.
  long max = arguments >= 2 ? std::strtol(words[2].c_str(), nullptr, 10) : kNoMax;
  int16_t rc = code::kOk;
  if (arguments < 1 || (letter != 'T' && letter != 'M' && letter != 'N' && letter != 'C'))
    rc = code::kAlarmsCategory;
  else if (letter != 'T' && max < 1)
    rc = code::kAlarmsMaximum;
  if (rc != code::kOk) {
    appendItem(device, "ALARMS failed", kOnly);
    return recordOutcome(device, rc);
  }

  Listing list{{}, 0, max};
  if (letter == 'T') {
    int count = 0;
    // T counts every tripped link and ignores the maximum.
    for (const MonitorLink *l = monitorState(device).head; l != nullptr; l = l->next)
      count += tripped(*l) ? 1 : 0;
    list.text = std::to_string(count);
  } else if (letter == 'C') {
    // C lists the input channels of tripped links in link order. Only consecutive links with the
    // same input collapse, so an input that reappears later is listed again.
    int lastInput = -1;
    for (const MonitorLink *l = monitorState(device).head; l != nullptr && !list.full(); l = l->next) {
      if (!tripped(*l) || l->input == lastInput)
        continue;
      lastInput = l->input;
      list.add(fullChannel(device, static_cast<uint16_t>(l->input)));
    }
  } else {
    // M and N walk the records of every slot holding a monitor module. A channel number is slot *
    // 100 + record index, e.g. slot 2, record 7 gives 207. N shows a channel's name when it has
    // one.
    for (int slot = 0; slot < kModuleSlots && !list.full(); ++slot) {
      if (device.channels.typeOfSlot(slot).code != kMonitorTypeCode)
        continue;
      const std::vector<ChannelRecord> &records = device.channels.slots[static_cast<size_t>(slot)].records;
      for (size_t i = 0; i < records.size() && !list.full(); ++i) {
        if (ownLink(records[i]) == nullptr || !tripped(*ownLink(records[i])))
          continue;
        uint16_t channel = static_cast<uint16_t>(slot * 100 + static_cast<int>(i));
        const std::string *name = letter == 'N' ? device.names.nameOf(channel) : nullptr;
        list.add(name != nullptr ? *name : fullChannel(device, channel));
      }
    }
  }
  // An empty listing is sent as "-".
  if (list.text.empty())
    list.text = "-";
  std::string item = device.options.echo ? std::string("ALA ") + letter + " " : std::string();
  appendItem(device, item + list.text, kOnly);
  return recordOutcome(device, code::kOk);
}

} // namespace qvl::dev
