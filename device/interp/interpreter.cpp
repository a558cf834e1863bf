/*
 * Runs one command line through the command table and turns the assembled reply into the text
 * handed to the router.
 */
#include "device/interp/interpreter.h"

#include "device/interp/dispatch.h"
#include "device/interp/outcome.h"

namespace qvl::dev {

void startInterpreter(Interpreter &interp) {
  interp.options = Options{};
  interp.outcomes = Outcomes{};
  interp.settings = Settings{};
  interp.reply.begin();
}

void executeLine(Interpreter &interp, std::string_view line) {
  // The line is cut to 150 characters before the NUL search, so a NUL past that point has no
  // effect.
  std::string copy(line.substr(0, kCommandMax));
  // The copy ends at the first NUL, as the command text always did.
  if (size_t nul = copy.find('\0'); nul != std::string::npos)
    copy.resize(nul);
  interp.reply.begin();
  Words words;
  // On a split failure the reply stays the single blank from begin(). dispatch's return is ignored
  // because the handler has already recorded its outcome.
  if (split(copy, interp.settings.commandSeparators, words) != code::kOk)
    return;
  dispatch(interp, kExecute, words);
}

std::string routerReply(Interpreter &interp) {
  const std::string &text = interp.reply.text();
  // For example, a 360-character reply, or a 300-character one that lost text at the 499 cap, is
  // replaced. The records are set directly, so "ERROR 30" is sent whether or not option A is on.
  if (text.size() <= kRouterReplyMax && !interp.reply.overflowed())
    return text;
  interp.outcomes.last = code::kReplyTooLong;
  interp.outcomes.lastFailure = code::kReplyTooLong;
  ++interp.outcomes.failures;
  interp.reply.begin();
  appendItem(interp, "ERROR " + std::to_string(code::kReplyTooLong), kOnly);
  return interp.reply.text();
}

} // namespace qvl::dev
