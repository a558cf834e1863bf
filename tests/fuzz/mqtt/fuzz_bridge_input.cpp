// What reaches the bridge from outside: publish lists and allow-lists from QVL.INI or
// the command line, command lines, alarm actions and topics of MQTT requests, and device
// replies as the client layer reads those the bridge asks for. The first byte picks the parser; none may
// crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/reply_reader.h"
#include "services/mqtt/alarm_request.h"
#include "services/mqtt/command_gate.h"
#include "services/mqtt/command_topic.h"
#include "services/mqtt/payload.h"
#include "services/mqtt/publish_list.h"
#include "services/mqtt/settings.h"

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
    alarmTopic(text, "qvl/site");
    parseAlarmActions(text, allowed, why);
    AlarmRequest request;
    if (parseAlarmRequest(text, request, why))
      shelveMs(request.minutes, 480 * 60000);
    break;
  }
  case 2: {
    // The reply under the form DCONFIG reads from it (or a default one), and the readers
    // of every command the bridge sends.
    using namespace qvl::client;
    Parsed<ReplyForm> form = dconfigReply(text);
    ReplyForm f = form.fits() ? form.value : ReplyForm{};
    int outcome = judgeOutcome(text, -1, "READ");
    readReply(text, outcome, f, false, true);
    readReply(text, outcome, f, false, false);
    showReply(text, f);
    listReply(text, f);
    alarmsReply(text, 'M', f);
    alarmsReply(text, 'N', f);
    modulesReply(text, f);
    break;
  }
  default:
    valuePayload(Sample{text, 0, 0, 0}, text, text, 0, true);
    break;
  }
  return 0;
}
