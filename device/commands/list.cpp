// LIST: named ordinary channels (C), named monitor channels (Z), macros (M) or module
// types (H), five names to an item.
#include <cctype>
#include <vector>

#include "device/channels/channel_device.h"
#include "device/channels/specifier.h"
#include "device/commands/commands.h"
#include "device/interp/outcome.h"
#include "device/interp/reply.h"

namespace qvl::dev {

namespace {

// With no names the reply is the single item "-", led by "LIS " under echo. Otherwise
// appendInFives groups the names.
void appendNames(ChannelDevice &device, const std::vector<std::string> &names) {
  std::string_view lead = device.options.echo ? "LIS " : "";
  if (names.empty())
    appendItem(device, std::string(lead) + "-", kOnly);
  else
    appendInFives(device, lead, names);
}

} // namespace

int16_t listCommand(ChannelDevice &device, int mode, int arguments, Words &words) {
  if (mode == kHelp)
    return answerHelp(device, "%sLIST [ CHAN | MAC | HW | Z ]");
  // Only the first letter counts, in any case, so "chan" and "C" both pick C. No argument gives
  // '\0', which falls to the failure case.
  char what = arguments > 0 ? static_cast<char>(std::toupper(static_cast<unsigned char>(words[1][0]))) : '\0';
  std::vector<std::string> names;
  switch (what) {
  case 'C':
  case 'Z':
    // Lists only names that resolve to exactly one channel with a record. C takes those whose mode
    // is not monitor; Z takes those in monitor mode. Names that resolve to a range or to nothing
    // are skipped.
    for (const NameList::Entry &e : device.names.entries()) {
      Resolved r = resolveSpecifier(device, e.name);
      const ChannelRecord *record = r.code == code::kOneChannel ? device.channels.record(r.first) : nullptr;
      if (record != nullptr && (record->mode == kModeMonitor) == (what == 'Z'))
        names.push_back(e.name);
    }
    break;
  case 'M':
    break; // no command of this device defines macros
  case 'H':
    // Type entries with an empty name are left out.
    for (const ModuleType &type : device.channels.types)
      if (!type.name.empty())
        names.push_back(type.name);
    break;
  default:
    appendItem(device, "LIST failed", kOnly);
    return recordOutcome(device, code::kListCategory);
  }
  appendNames(device, names);
  return recordOutcome(device, code::kOk);
}

} // namespace qvl::dev
