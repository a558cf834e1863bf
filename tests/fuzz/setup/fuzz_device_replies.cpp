// Any bytes as a device's reply to the commands the setup library reads (SHOW, REPORT,
// DHW), under the blank and a comma separator: read without crashing, and a module list
// holds only slots of two digits with a type.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/reply_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view reply(reinterpret_cast<const char *>(data), size);
  for (const char *separator : {" ", ","}) {
    qvl::client::ReplyForm form;
    form.separator = separator;
    form.prefix = "3";
    qvl::client::showReply(reply, form);
    qvl::client::Parsed<int> report = qvl::client::reportReply(reply, form);
    if (report.fits() && (report.value < -32768 || report.value > 32767))
      __builtin_trap();
    qvl::client::Parsed<std::vector<qvl::client::Module>> list = qvl::client::modulesReply(reply, form);
    for (const qvl::client::Module &m : list.value)
      if (m.slot < 0 || m.slot > 99 || m.type.empty())
        __builtin_trap();
  }
  return 0;
}
