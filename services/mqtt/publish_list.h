// What the bridge publishes: lists of channels of one device, each with the interval at
// which it is read. Written `DEVICE:CHANNEL[,CHANNEL...][@INTERVAL]` or
// `DEVICE:FIRST-LAST[@INTERVAL]`, on the command line or in QVL.INI's [MQTT] section
// (`Publish=3:Temp1,Temp2@0.5s 3:30500-30519`).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::mqtt {

struct PublishList {
  int16_t device = 0;
  std::vector<std::string> channels; // names or full channel numbers, as given
  std::string range;                 // "FIRST-LAST" when the list is a range
  uint32_t intervalMs = 0;           // 0: the bridge's default poll interval
};

// Reads an interval: a number of seconds, optionally with a unit "ms", "s", "m" or "h"
// ("0.5s", "250ms", "2"). False for anything else, for a negative value and for one
// above a day.
bool parseInterval(std::string_view text, uint32_t &ms);

// Reads one list; false with a reason for text that is not one.
bool parsePublishList(std::string_view text, PublishList &out, std::string &why);

// Reads lists separated by blanks; false with a reason naming the first bad one.
bool parsePublishLists(std::string_view text, std::vector<PublishList> &out, std::string &why);

} // namespace qvl::mqtt
