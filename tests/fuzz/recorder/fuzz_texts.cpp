// Everything qvlrec reads as text: selections, durations, times, sizes, and the device's
// replies under the reply forms it may meet. The first byte picks the form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "services/recorder/replies.h"
#include "services/recorder/selection.h"
#include "services/recorder/settings.h"

using namespace qvl::rec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  static const char *const kSeparators[] = {" ", ",", ";;", "", "."};
  ReplyForm form;
  form.separator = kSeparators[data[0] % 5];
  form.echo = (data[0] & 0x10) != 0;
  form.prefix = (data[0] & 0x20) ? "12" : "3";
  std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);

  Selection selection;
  parseSelection(text, selection);
  parseDuration(text);
  if (auto t = parseTime(text))
    formatTime(*t);
  parseSize(text);
  ReplyForm scratch = form;
  parseConfigReply(text, scratch);
  parseOptionsReply(text, scratch);
  for (char attribute : {'N', 'E', 'U'})
    parseShowReply(text, form, attribute);
  for (bool one : {false, true}) {
    ReadReply r = parseReadReply(text, form, "AREAD", one);
    for (const std::string &v : r.values)
      splitValue(v);
  }
  splitValue(text);
  return 0;
}
