/*
 * The interpreter's own four commands, each bound to the Interpreter as its layer. In help mode
 * each answers its syntax line. Otherwise each appends its reply items and records outcome 0. HELP
 * either lists the table's keywords or asks another command for its help. COMMENT echoes its
 * words, ERRORS reports and optionally clears the failure records, and REPORT reports the last
 * outcome.
 */
#include "device/interp/interpreter_commands.h"

#include <cctype>
#include <cstdlib>
#include <string>

#include "device/interp/interpreter.h"
#include "device/interp/outcome.h"
#include "device/interp/reply.h"

namespace qvl::dev {

int16_t helpCommand(Interpreter &interp, int mode, int arguments, Words &words) {
  if (mode == kHelp)
    return answerHelp(interp, "%sHELP {[ command | macro ]}");
  if (arguments > 0) {
    // HELP X passes the words after HELP to dispatch in help mode, so X's handler answers its
    // syntax line, or an unknown X gets "No Help available". Whatever that handler recorded is
    // then overwritten by this outcome 0.
    Words asked = words.from(1);
    dispatch(interp, kHelp, asked);
    return recordOutcome(interp, code::kOk);
  }
  std::string list(helpPrefix(interp));
  bool first = true;
  for (const CommandEntry &entry : interp.commands) {
    if (!first)
      list += ' ';
    list += entry.keyword;
    first = false;
  }
  // The keyword list is one item, so under a reply-part separator its blanks are replaced too.
  appendItem(interp, list, kFirst);
  appendItem(interp, "-", kLast); // the macro list, always empty
  return recordOutcome(interp, code::kOk);
}

int16_t commentCommand(Interpreter &interp, int mode, int arguments, Words &words) {
  if (mode == kHelp)
    return answerHelp(interp, "%sCOMMENT text");
  if (interp.options.echo) {
    std::string echo = "COM";
    for (int i = 1; i <= arguments; ++i)
      echo += " " + words[static_cast<size_t>(i)];
    appendItem(interp, echo, kOnly);
  }
  return recordOutcome(interp, code::kOk);
}

int16_t errorsCommand(Interpreter &interp, int mode, int arguments, Words &words) {
  if (mode == kHelp)
    return answerHelp(interp, "%sERRORS {KEEP}");
  std::string text = interp.options.echo ? "ERR " : "";
  text += std::to_string(interp.outcomes.failures) + " " + std::to_string(interp.outcomes.lastFailure);
  appendItem(interp, text, kOnly);
  // Any first argument not starting with K clears the records after they are reported: ERRORS 0
  // clears, ERRORS KEEP keeps. Without an argument nothing is cleared. words[1] is never empty
  // here, because split makes no empty words.
  if (arguments > 0 && std::toupper(static_cast<unsigned char>(words[1][0])) != 'K') {
    interp.outcomes.failures = 0;
    interp.outcomes.lastFailure = 0;
  }
  return recordOutcome(interp, code::kOk);
}

int16_t reportCommand(Interpreter &interp, int mode, int arguments, Words &words) {
  if (mode == kHelp)
    return answerHelp(interp, "%sREPORT {level}");
  // Only level 1 is honoured; any other number, or no argument, gives level 0.
  int level = arguments > 0 && std::atoi(words[1].c_str()) == 1 ? 1 : 0;
  std::string text = interp.options.echo ? "REP " + std::to_string(level) + " " : "";
  // outcomes.last still holds the previous command's outcome, because this command records its own
  // only after reading it.
  text += std::to_string(interp.outcomes.last);
  if (level == 1) {
    text += " " + std::to_string(interp.nameCount()) + " 0 0";
    if (interp.options.details)
      text += " (H=0 S=0)";
  }
  appendItem(interp, text, kOnly);
  return recordOutcome(interp, code::kOk);
}

std::vector<CommandEntry> interpreterCommands(Interpreter &interp) {
  return {bindCommand<commentCommand>("COM", interp), bindCommand<errorsCommand>("ERR", interp),
          bindCommand<helpCommand>("HEL", interp), bindCommand<reportCommand>("REP", interp)};
}

} // namespace qvl::dev
