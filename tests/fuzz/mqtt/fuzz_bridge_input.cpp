// What reaches the bridge from outside: publish lists and allow-lists from QVL.INI or
// the command line, command lines and topics of MQTT requests, and device replies. The first
// byte picks the parser; none may crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "services/mqtt/command_gate.h"
#include "services/mqtt/command_topic.h"
#include "services/mqtt/device_channels.h"
#include "services/mqtt/device_replies.h"
#include "services/mqtt/payload.h"
#include "services/mqtt/publish_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  using namespace qvl::mqtt;
  std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  std::string why;
  switch (data[0] % 4) {
  case 0: {
    std::vector<PublishList> lists;
    parsePublishLists(text, lists, why);
    break;
  }
  case 1: {
    std::set<std::string> allowed;
    CommandGate::parseAllowList(text, allowed, why);
    CommandGate gate({"REA", "SHO"});
    gate.allows(text);
    commandTopic(text, "qvl/site");
    break;
  }
  case 2: {
    std::string separator = separatorFrom(text);
    ShownChannel shown;
    parseShow(text, separator, shown);
    rangeValues(text, separator);
    listedNames(text, separator);
    channelNumbers(text, " ");
    valueOf(text, separator, "30100");
    std::vector<Slot> slots;
    parseSlots(text, separator, slots);
    channelPrefix(3, text);
    break;
  }
  default:
    valuePayload(Sample{text, 0, 0, 0}, text, text, 0, true);
    break;
  }
  return 0;
}
