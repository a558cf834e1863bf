/*
 * Parses the allow-list into upper-case three-letter keywords and checks a line's first word
 * against them. It also tracks requests by key: arrive() marks a new key running, answered() moves
 * it into a bounded store of answers, and forget() drops a running key so that it can arrive again
 * as new.
 */
#include "services/mqtt/command_gate.h"

#include <cctype>

namespace qvl::mqtt {

namespace {

bool isLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

} // namespace

bool CommandGate::parseAllowList(std::string_view text, std::set<std::string> &out, std::string &why) {
  out.clear();
  size_t i = 0;
  while (i < text.size()) {
    // Runs of commas, blanks and tabs are skipped, so a text made only of separators gives an
    // empty set and true.
    while (i < text.size() && (text[i] == ',' || text[i] == ' ' || text[i] == '\t'))
      ++i;
    size_t end = i;
    while (end < text.size() && text[end] != ',' && text[end] != ' ' && text[end] != '\t')
      ++end;
    if (end == i)
      break;
    std::string_view word = text.substr(i, end - i);
    // A word must be 3 to 16 letters. "AB" or "RE2D" fails with why set, and out keeps the
    // keywords read before it.
    bool letters = word.size() >= 3 && word.size() <= 16;
    for (char c : word)
      letters = letters && isLetter(c);
    if (!letters) {
      why = "'" + std::string(word) + "' is not a command word";
      return false;
    }
    std::string keyword;
    // Only the first three letters are kept, so "READ" and "read" both give "REA" and the set
    // holds it once.
    for (size_t k = 0; k < 3; ++k)
      keyword += static_cast<char>(std::toupper(static_cast<unsigned char>(word[k])));
    out.insert(keyword);
    i = end;
  }
  return true;
}

bool CommandGate::allows(std::string_view line) const {
  // The device's first word starts at its first character that is not a separator, and
  // separators are never letters or digits: a command word whose first three characters
  // are letters is the word the device dispatches on, or one it does not know.
  size_t i = 0;
  while (i < line.size() && !std::isalnum(static_cast<unsigned char>(line[i])))
    ++i;
  // i never passes line.size(), so the subtraction cannot wrap. Fewer than three characters after
  // the separators means refused.
  if (line.size() - i < 3)
    return false;
  std::string keyword;
  for (size_t k = 0; k < 3; ++k) {
    char c = line[i + k];
    if (!isLetter(c))
      return false;
    keyword += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return allowed_.count(keyword) != 0;
}

std::optional<std::string> CommandGate::key(std::string_view responseTopic, std::string_view correlation) {
  if (correlation.empty())
    return std::nullopt;
  std::string k(responseTopic);
  // The zero byte keeps topic "a" with correlation "bc" apart from topic "ab" with correlation
  // "c".
  k += '\0';
  k += correlation;
  return k;
}

CommandGate::Seen CommandGate::arrive(const std::string &key) {
  // A kept answer is checked first. A second arrive() of a key that is still running returns
  // Running and changes nothing.
  if (answers_.count(key))
    return Seen::Answered;
  if (!running_.insert(key).second)
    return Seen::Running;
  return Seen::New;
}

void CommandGate::answered(const std::string &key, const Answer &answer) {
  running_.erase(key);
  // Only a key new to answers_ enters order_, so answering a key again replaces its answer without
  // a second place. With keep_ 2 and answers for a, b and c, a is dropped.
  if (answers_.insert_or_assign(key, answer).second)
    order_.push_back(key);
  while (order_.size() > keep_) {
    answers_.erase(order_.front());
    order_.pop_front();
  }
}

void CommandGate::forget(const std::string &key) { running_.erase(key); }

const Answer *CommandGate::answer(const std::string &key) const {
  auto it = answers_.find(key);
  return it == answers_.end() ? nullptr : &it->second;
}

} // namespace qvl::mqtt
