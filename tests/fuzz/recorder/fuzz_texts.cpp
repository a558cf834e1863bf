// Everything qvlrec reads as text: selections, durations, times, sizes, and the device's
// replies to what it sends (DCONFIG, SHOW, AREAD, REPORT), read by the client layer's
// readers under the reply forms they may meet. The first byte picks the form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/reply_reader.h"
#include "services/recorder/selection.h"
#include "services/recorder/settings.h"

using namespace qvl::rec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  static const char *const kSeparators[] = {" ", ",", ";;", "", "."};
  qvl::client::ReplyForm form;
  form.separator = kSeparators[data[0] % 5];
  form.prefix = (data[0] & 0x20) ? "12" : "3";
  int outcome = (data[0] & 0x40) ? -1 : 0;
  std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);

  Selection selection;
  parseSelection(text, selection);
  parseDuration(text);
  if (auto t = parseTime(text))
    formatTime(*t);
  parseSize(text);
  qvl::client::dconfigReply(text);
  qvl::client::showReply(text, form);
  qvl::client::reportReply(text, form);
  for (bool one : {false, true})
    qvl::client::readReply(text, qvl::client::judgeOutcome(text, outcome, "AREAD"), form, true, one);
  return 0;
}
