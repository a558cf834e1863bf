// The dashboard's readers of device replies, request bodies and QVL.INI:
// any text is read without a crash, and what they accept keeps its promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "services/web/replies.h"
#include "services/web/requests.h"
#include "services/web/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  using namespace qvl::web;
  if (auto slots = parseSlots(text))
    for (auto &s : *slots)
      if (s.slot < 0 || s.slot > 99 || s.channels < 0 || s.channels > 999)
        std::abort();
  parseShow(text);
  parseDescribe(text);
  if (auto v = parseAlarmRead(text))
    for (auto &a : v->alarms)
      if (a.monitor.empty())
        std::abort();
  parseAlarmList(text);
  parsePrefixByte(text);
  if (auto list = parseChannelList(text, 64))
    for (auto &c : *list)
      if (!isChannelWord(c) || c.find_first_of(" ,\r\n") != std::string::npos)
        std::abort();
  std::string host;
  int port = 0;
  if (parseListen(text, host, port) && (port < 0 || port > 65535))
    std::abort();
  Settings s;
  std::string error;
  applyIni(s, text, error);
  // Bodies: what is accepted is one word each, or one printable line.
  if (auto w = readWriteBody(text, error))
    if (!isChannelWord(w->channel) || w->value.empty() || w->value.find_first_of(" ,\r\n") != std::string::npos)
      std::abort();
  if (auto line = readCommandBody(text, error))
    if (line->empty() || line->size() > kMaxCommandLength || line->find_first_of("\r\n") != std::string::npos)
      std::abort();
  return 0;
}
