// The replies the dashboard reads (through the client layer's readers: AREAD, SHOW,
// DESCRIBE, ALARMS, DHW, under the blank and a comma separator), what clients send
// (channel lists, request bodies) and QVL.INI: any text is read without a crash, and
// what they accept keeps its promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/reply_reader.h"
#include "services/web/requests.h"
#include "services/web/settings.h"
#include "services/web/words.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  using namespace qvl::web;
  for (const char *separator : {" ", ","}) {
    qvl::client::ReplyForm form;
    form.separator = separator;
    form.prefix = "3";
    for (int outcome : {0, -1}) {
      auto read = qvl::client::readReply(text, outcome, form, true, true);
      for (auto &v : read.value.values)
        for (auto &a : v.alarms)
          if (a.monitor.empty())
            std::abort();
    }
    qvl::client::showReply(text, form);
    qvl::client::describeReply(text, form);
    for (char letter : {'M', 'N', 'C'})
      qvl::client::alarmsReply(text, letter, form);
    auto modules = qvl::client::modulesReply(text, form);
    if (modules.fits())
      for (auto &m : modules.value)
        if (m.slot < 0 || m.slot > 99 || m.channels < 0 || m.type.empty())
          std::abort();
  }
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
