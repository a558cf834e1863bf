/*
 * Reads device replies as text, dropping the echo prefix when it is there, so both reply forms
 * give the same result. A REPORT outcome must be a 16-bit number; a DHW reply becomes slots and
 * types, or an error code.
 */
#include "setup/device_replies.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <sstream>

namespace qvl::setup {

namespace {

bool allDigits(std::string_view text) {
  if (text.empty())
    return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return false;
  return true;
}

std::string_view withoutWord(std::string_view reply, std::string_view word) {
  // A reply shorter than the word gives a shorter substr, so the comparison fails and the reply is
  // kept whole.
  return reply.substr(0, word.size()) == word ? reply.substr(word.size()) : reply;
}

} // namespace

std::string_view shownDefinition(std::string_view reply) { return withoutWord(reply, "SHO "); }

std::optional<int> reportedOutcome(std::string_view reply) {
  std::string_view rest = withoutWord(reply, "REP ");
  // A changed size means the prefix was there, and the level word is skipped too: "REP 2 -5" gives
  // "-5", so -5.
  if (rest.size() != reply.size()) {
    size_t blank = rest.find(' '); // after the level word
    if (blank == std::string_view::npos)
      return std::nullopt;
    rest = rest.substr(blank + 1);
  }
  std::string text(rest);
  char *end = nullptr;
  errno = 0;
  // errno is cleared first so that an out-of-range value can be told apart by ERANGE; text after
  // the number is not looked at.
  long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || errno != 0 || value < INT16_MIN || value > INT16_MAX)
    return std::nullopt;
  return static_cast<int>(value);
}

ModuleList listedModules(std::string_view reply) {
  ModuleList list;
  std::istringstream words{std::string(reply)};
  std::vector<std::string> tokens;
  for (std::string w; words >> w;)
    tokens.push_back(w);
  if (!tokens.empty() && tokens[0] == "ERROR") {
    bool code = tokens.size() == 2 && allDigits(tokens[1]) && tokens[1].size() <= 5;
    // "ERROR 12" gives error 12 and whole true; "ERROR 0", "ERROR x" or "ERROR" gives error 0 and
    // whole false.
    list.error = code ? std::atoi(tokens[1].c_str()) : 0;
    list.whole = list.error != 0;
    return list;
  }
  for (size_t at = 0; at < tokens.size();) {
    if (tokens[at] == "DHW")
      ++at; // the echo word before an item
    // The slot must be one or two digits and the channel count digits; any other shape stops with
    // whole false and keeps the modules read so far.
    if (at + 4 > tokens.size() || !allDigits(tokens[at]) || tokens[at].size() > 2 || !allDigits(tokens[at + 3])) {
      list.whole = false;
      return list;
    }
    list.modules.push_back({std::atoi(tokens[at].c_str()), tokens[at + 1]});
    at += 4;
  }
  return list;
}

} // namespace qvl::setup
