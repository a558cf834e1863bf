/*
 * Finds a command's handler by comparing the command word's first three letters, folded to upper
 * case, with each table keyword in table order, and falls back to an unknown-command answer.
 */
#include "device/interp/dispatch.h"

#include <cctype>
#include <string>

#include "device/interp/interpreter.h"
#include "device/interp/outcome.h"
#include "device/interp/reply.h"

namespace qvl::dev {

namespace {

// Only the word is folded, so keywords must already be upper case. HELP, hel and HELLO all match
// HEL. A word of fewer than three letters never matches.
bool matches(const char *keyword, const std::string &word) {
  if (word.size() < 3)
    return false;
  for (int i = 0; i < 3; ++i)
    if (std::toupper(static_cast<unsigned char>(word[static_cast<size_t>(i)])) != keyword[i])
      return false;
  return true;
}

int16_t unknownCommand(Interpreter &interp, int mode, const std::string &word) {
  // In help mode an unknown word is no failure: the reply says there is no help and the outcome is
  // 0.
  if (mode == kHelp) {
    appendItem(interp, "No Help available on " + word, kOnly);
    return recordOutcome(interp, code::kOk);
  }
  if (matches("END", word))
    return recordOutcome(interp, code::kEndOutsideMacro);
  // Only the first 10 characters of the unknown word are echoed.
  appendItem(interp, "Unrecognised command " + word.substr(0, 10), kOnly);
  return recordOutcome(interp, code::kUnrecognised);
}

} // namespace

int16_t dispatch(Interpreter &interp, int mode, Words &words) {
  for (const CommandEntry &entry : interp.commands)
    if (matches(entry.keyword, words[0]))
      return entry.handler(entry.layer, mode, words.arguments(), words);
  // The macro list would be searched here; no command of this device defines macros.
  return unknownCommand(interp, mode, words[0]);
}

} // namespace qvl::dev
