/*
 * Checks client-given words character by character against a fixed alphabet and length, and splits
 * a comma list into checked channel words, each kept once.
 */
#include "services/web/words.h"

#include <algorithm>
#include <cctype>

namespace qvl::web {
namespace {

bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

} // namespace

bool isChannelWord(std::string_view word) {
  if (word.empty() || word.size() > 13)
    return false;
  for (char c : word)
    if (!isNameChar(c))
      return false;
  return true;
}

bool isValueWord(std::string_view word) {
  if (word.empty() || word.size() > 32)
    return false;
  for (char c : word)
    if (!isNameChar(c) && c != '.' && c != '+' && c != '-')
      return false;
  return true;
}

std::optional<std::vector<std::string>> parseChannelList(std::string_view text, size_t max) {
  std::vector<std::string> out;
  size_t start = 0;
  // Using <= lets a trailing comma give an empty last word, which isChannelWord refuses, so "a,"
  // and an empty text both fail.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view word = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // The limit is checked before duplicates are skipped: with max 2, "a,b,a" fails at the third
    // word.
    if (!isChannelWord(word) || out.size() >= max)
      return std::nullopt;
    bool seen = false;
    for (auto &o : out)
      seen = seen || o == word;
    if (!seen)
      out.emplace_back(word);
    if (comma == std::string_view::npos)
      break;
    start = comma + 1;
  }
  return out;
}

} // namespace qvl::web
