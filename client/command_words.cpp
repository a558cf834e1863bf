/*
 * Checks channel specifiers and command words, and joins words into a command line. Any word that
 * a blank, comma, control byte, DEL or one of the form's command-part separators could split or
 * end is refused. It also judges whether a reply-part separator can be told apart from value
 * texts.
 */
#include "client/command_words.h"

#include <cctype>

namespace qvl::client {

namespace {
constexpr size_t kSpecifierMax = 32;
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
} // namespace

bool isChannelSpecifier(std::string_view text) {
  if (text.empty() || text.size() > kSpecifierMax)
    return false;
  // Without a dash, first is the whole text, so "Temp1" passes at the npos check; "30100-30104"
  // needs digits on both sides, so "Temp-1" fails on its first side.
  size_t dash = text.find('-');
  std::string_view first = text.substr(0, dash);
  if (first.empty())
    return false;
  for (char c : first)
    if (!isNameChar(c))
      return false;
  if (dash == std::string_view::npos)
    return true;
  std::string_view last = text.substr(dash + 1);
  if (last.empty())
    return false;
  for (char c : text.substr(0, dash))
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return false;
  for (char c : last)
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return false;
  return true;
}

bool isRange(std::string_view text) { return text.find('-') != std::string_view::npos; }

bool isCommandWord(std::string_view word, const ReplyForm &form) {
  if (word.empty())
    return false;
  for (char c : word) {
    if (static_cast<unsigned char>(c) < 0x20 || c == ' ' || c == ',' || c == 0x7F)
      return false;
    if (form.commandSeparators.find(c) != std::string::npos)
      return false;
  }
  return true;
}

std::optional<std::string> commandLine(const std::vector<std::string> &words, const ReplyForm &form) {
  std::string line;
  // With no separators learnt, words are joined by a blank; an empty word list gives an empty
  // line, not nullopt.
  char separator = form.commandSeparators.empty() ? ' ' : form.commandSeparators[0];
  for (const std::string &w : words) {
    if (!isCommandWord(w, form))
      return std::nullopt;
    if (!line.empty())
      line += separator;
    line += w;
  }
  return line;
}

bool separatorSplitsValues(std::string_view separator) {
  if (separator.empty())
    return false;
  for (char c : separator)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-' || c == '/' || c == '\\' ||
        c == '_')
      return false;
  return true;
}

} // namespace qvl::client
