/*
 * Runs a reply through comm::ReplyParser one call at a time until a call returns something other
 * than kParseValue. Each call hands out one value and the channel it belongs to. The parser's
 * per-step byte counts and its final template and data offsets are then read back into a
 * ParseView. describeParse walks those counts to place each step at its offset in the reply, and
 * attaches values to steps by their step index.
 */
#include "tools/qvldebug/parse_view.h"

#include <algorithm>

#include "comm/reply_parser.h"
#include "tools/qvldebug/text_file.h"

namespace qvl::tools {

ParseView viewParse(const std::string &templ, const std::vector<uint8_t> &reply) {
  ParseView view;
  // parse takes a writable pointer, so t is the copy it works on, while templ keeps the text as
  // given for the bound and for describeParse.
  std::string t = templ; // the parser may rewrite it
  comm::ReplyParser parser;
  int16_t channel = -1;
  // A value per step, plus the flag of \T: more calls than that would be a loop.
  const size_t bound = templ.size() / 2 + 2;
  // calls runs up to bound inclusive: a 10-character template gives bound 7, so at most 8 calls.
  // If every call returns a value, the loop ends with view.end still 0, and describeParse reports
  // that under its default case.
  for (size_t calls = 0; calls <= bound; ++calls) {
    // Zero-filled on each call so the std::string built from it stops at the end of the parser's
    // text.
    char value[16] = {};
    int32_t rc = parser.parse(reply.data(), reply.size(), t.data(), value, &channel);
    if (rc != comm::kParseValue) {
      view.end = rc;
      break;
    }
    // The value is tied to the step counted last when it came out, stepCount() - 1, and
    // describeParse groups values by that index.
    view.values.push_back(ParsedValue{parser.stepCount() - 1, channel, value});
  }
  // Only the first kSequenceSize steps have a recorded byte count; any later steps are left out of
  // consumed.
  for (uint32_t i = 0; i < parser.stepCount() && i < static_cast<uint32_t>(comm::kSequenceSize); ++i)
    view.consumed.push_back(parser.sequence(static_cast<int32_t>(i)));
  view.templateAt = parser.templateOffset();
  view.dataAt = parser.dataOffset();
  return view;
}

std::string describeParse(const ParseView &view, const std::string &templ, const std::vector<uint8_t> &reply,
                          const serial::InstrumentModule &module) {
  std::string out =
      "reply: " + std::to_string(reply.size()) + " bytes \"" + escaped(reply.data(), reply.size()) + "\"\n";
  size_t offset = 0;
  for (size_t i = 0; i < view.consumed.size(); ++i) {
    // A negative count shows as 0, and n is clamped to the bytes left after offset, so no step
    // indexes past the reply: with a 5-byte reply, offset 3 and a count of 4, n becomes 2.
    size_t n = static_cast<size_t>(std::max(0, view.consumed[i]));
    n = std::min(n, reply.size() - std::min(offset, reply.size()));
    out += "  step " + std::to_string(i) + ": " + std::to_string(n) + " byte(s)";
    if (n)
      out += " at " + std::to_string(offset) + " \"" + escaped(&reply[offset], n) + "\"";
    for (const ParsedValue &v : view.values) {
      if (v.step != i)
        continue;
      out += " -> chan" + std::to_string(v.channel) + " = \"" + v.value + "\"";
      const serial::InstrumentChannel *ch = v.channel >= 0 && static_cast<size_t>(v.channel) < module.channels.size()
                                                ? &module.channels[static_cast<size_t>(v.channel)]
                                                : nullptr;
      // A value exactly kValueMax long from a step longer than that means the step's bytes did not
      // all fit in the value.
      if (v.value.size() == serial::kValueMax && n > serial::kValueMax)
        out +=
            " (a value keeps " + std::to_string(serial::kValueMax) + " of the step's " + std::to_string(n) + " bytes)";
      // Names come from the module passed in; a negative channel or one past its list is reported
      // as dropped.
      if (ch == nullptr)
        out += " (dropped: the module has no chan" + std::to_string(v.channel) + ")";
      else if (ch->mode == serial::Mode::Local)
        out += " (" + (ch->name.empty() ? std::string("local value") : ch->name) + " counts the reply)";
      else if (!ch->name.empty())
        out += " (" + ch->name + ")";
    }
    out += "\n";
    offset += n;
  }
  // The start is clamped to the template's length so substr cannot throw; at most 24 characters of
  // what is left are shown.
  std::string rest = templ.substr(std::min(view.templateAt, templ.size()), 24);
  // 32002 and 32001 have their own text; 32000 and the 0 left when the call bound runs out both
  // take the default. Template characters are counted from 1.
  switch (view.end) {
  case 32002:
    out += "finished: the template is done";
    if (view.dataAt < reply.size())
      out += "; " + std::to_string(reply.size() - view.dataAt) + " byte(s) after it are not read";
    out += "\n";
    break;
  case 32001:
    out += "malformed step at template character " + std::to_string(view.templateAt + 1) + " \"" + rest +
           "\" (32001): the exchange fails and READ gives 105\n";
    break;
  default:
    out += "stops matching at template character " + std::to_string(view.templateAt + 1) + " \"" + rest + "\" with " +
           std::to_string(reply.size() - std::min(view.dataAt, reply.size())) + " byte(s) left at offset " +
           std::to_string(view.dataAt) + "\n  (32000: the device waits for more until its timeout, then READ gives 105)\n";
    break;
  }
  return out;
}

} // namespace qvl::tools
