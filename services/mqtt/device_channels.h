// Learning a device's named channels. LIST C and LIST Z name the ordinary and the monitor
// channels, and each name is shown with SHOW. A list that does not fit one reply (a
// device with many names answers 30) is learnt slot by slot instead: DHW names the
// occupied slots and their channel counts (a slot at a time when DHW does not fit
// either), DCONFIG FI the device's channel number prefix, and SHOW each channel.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "services/mqtt/device_replies.h"
#include "services/mqtt/router_session.h"

namespace qvl::mqtt {

// One command line to the device, its reply and outcome.
using AskDevice = std::function<RouterReply(const std::string &line)>;

struct NamedChannels {
  int16_t router = 0;                  // the router's code when it failed a command: nothing learnt
  std::string problem;                 // why the device's answers did not tell its channels
  std::vector<ShownChannel> ordinary;  // enabled named ordinary channels, in the device's order
  std::vector<ShownChannel> monitors;  // enabled named monitor channels
  bool ok() const { return router == 0 && problem.empty(); }
};

// The named channels of device (its number gives the default channel number prefix),
// read under the reply-part separator; the ordinary ones only when wantOrdinary.
NamedChannels learnNamedChannels(const AskDevice &ask, int16_t device, const std::string &separator, bool wantOrdinary);

// The occupied slots of a DHW reply ("01 Thermo 0 2 05 Monitor 0 20", with or without
// "DHW" words of echo); false when the reply is not such a list.
struct Slot {
  int number = 0;
  int channels = 0;
};
bool parseSlots(const std::string &reply, const std::string &separator, std::vector<Slot> &out);

// The channel number prefix of device: its number below 100, else "0", unless the
// device's DCONFIG FI reply tells another first character.
std::string channelPrefix(int16_t device, const std::string &dconfigReply);

} // namespace qvl::mqtt
