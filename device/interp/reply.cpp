/*
 * Builds the reply line item by item and records command outcomes. appendItem rewrites an item for
 * the reply-part separator and hands it to Reply::append. Reply::append joins items with one blank
 * and never lets the text grow past kReplyCapacity. recordOutcome updates the outcome records and,
 * under option A, makes the error item the whole reply.
 */
#include "device/interp/reply.h"

#include <cstdio>

#include "device/interp/interpreter.h"
#include "device/interp/outcome.h"

namespace qvl::dev {

void Reply::append(std::string_view item, int flags) {
  // A first item discards everything before it, including the blank that begin() put there. An
  // item that is not last gets a trailing blank to join the next one.
  if (flags & kFirst)
    text_.clear();
  std::string piece(item);
  if (!(flags & kLast))
    piece.push_back(' ');
  // text_ never exceeds the capacity, so room cannot underflow. For example, with 495 characters
  // held, a 10-character piece keeps 4 and marks the overflow.
  size_t room = kReplyCapacity - text_.size();
  if (piece.size() > room) {
    piece.resize(room);
    overflow_ = true;
  }
  text_ += piece;
}

void appendItem(Interpreter &interp, std::string_view item, int flags) {
  const std::string &sep = interp.settings.replySeparator;
  if (sep == " ") {
    interp.reply.append(item, flags);
    return;
  }
  // With separator ";" the item "A  B C" becomes "A;B;C": runs of blanks and blanks at either end
  // vanish, and an all-blank item becomes empty.
  std::string rebuilt;
  size_t i = 0;
  bool first = true;
  while (i < item.size()) {
    while (i < item.size() && item[i] == ' ')
      ++i;
    size_t start = i;
    while (i < item.size() && item[i] != ' ')
      ++i;
    if (i > start) {
      if (!first)
        rebuilt += sep;
      rebuilt.append(item.substr(start, i - start));
      first = false;
    }
  }
  interp.reply.append(rebuilt, flags);
}

void appendInFives(Interpreter &interp, std::string_view lead, const std::vector<std::string> &words) {
  std::string item(lead);
  int flags = kFirst;
  for (size_t i = 0; i < words.size(); ++i) {
    item += words[i];
    bool last = i + 1 == words.size();
    // Every fifth word closes an item. Seven words give one item of words 1-5 flagged first and
    // one of words 6-7 flagged last. A single word gives one item with both flags.
    if (last || (i + 1) % 5 == 0) {
      appendItem(interp, item, flags | (last ? kLast : 0));
      flags = 0;
      item.clear();
    } else {
      item += ' ';
    }
  }
}

int16_t recordOutcome(Interpreter &interp, int16_t code) {
  interp.outcomes.last = code;
  if (code != 0) {
    interp.outcomes.lastFailure = code;
    ++interp.outcomes.failures;
    if (interp.options.errors)
      appendItem(interp, "ERROR " + std::to_string(code), kOnly);
  }
  return code;
}

std::string_view helpPrefix(const Interpreter &interp) { return interp.options.echo ? "HELP " : ""; }

int16_t answerHelp(Interpreter &interp, const char *syntax) {
  std::string line(syntax);
  size_t at = line.find("%s");
  if (at != std::string::npos)
    line.replace(at, 2, helpPrefix(interp));
  appendItem(interp, line, kOnly);
  return recordOutcome(interp, code::kOk);
}

} // namespace qvl::dev
