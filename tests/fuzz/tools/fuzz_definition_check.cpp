// Any bytes as a definition file through qvldebug's views: check never fails on them;
// every message's prompt and ack go through the send routine with channel values taken
// from the input; every parse template runs over the input's bytes, and the template
// check must name the very step where the parser gives 32001, and no step when the
// parse finishes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "comm/reply_parser.h"
#include "tools/qvldebug/arguments.h"
#include "tools/qvldebug/definition_check.h"
#include "tools/qvldebug/parse_view.h"
#include "tools/qvldebug/send_view.h"

namespace {
[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "fuzz_definition_check: %s\n", what);
  std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace qvl::tools;
  const std::string text(reinterpret_cast<const char *>(data), size);
  unescapeText(text);
  parseHex(text);
  DefinitionCheck check = checkDefinitionText("fuzz.qvd", text);
  describeCheck(check);
  if (!check.loads)
    return 0;
  const std::vector<uint8_t> reply(data, data + size);
  std::vector<std::pair<int, std::string>> values;
  for (size_t c = 0; c < check.module.channels.size() && c < 8; ++c)
    values.emplace_back(static_cast<int>(c), text.substr(c * 7 % (size + 1), 12));
  size_t messages = 0;
  for (const auto &message : check.module.messages) {
    if (++messages > 4)
      break;
    for (const auto *send : {&message.prompt, &message.ack})
      if (*send) {
        SendView view = viewSend(check.module, **send, values);
        describeSend(view, check.module);
      }
    if (!message.parse)
      continue;
    ParseView view = viewParse(*message.parse, reply);
    describeParse(view, *message.parse, reply, check.module);
    size_t fault = qvl::comm::templateFault(*message.parse);
    if (view.end == 32001 && fault != view.templateAt)
      fail("the template check and the parser disagree on the malformed step");
    if (view.end == 32002 && fault != std::string::npos)
      fail("the template check finds a fault in a template the parser finished");
  }
  return 0;
}
