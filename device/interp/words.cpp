/*
 * Splits a command line into at most 30 non-empty words, and copies the tail of a word list as a
 * new list.
 */
#include "device/interp/words.h"

#include "device/interp/outcome.h"

namespace qvl::dev {

Words Words::from(size_t first) const {
  std::vector<std::string> rest;
  for (size_t i = first; i < list_.size(); ++i)
    rest.push_back(list_[i]);
  return Words(std::move(rest));
}

int16_t split(std::string_view line, std::string_view separators, Words &out) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && separators.find(line[i]) != std::string_view::npos)
      ++i;
    size_t start = i;
    while (i < line.size() && separators.find(line[i]) == std::string_view::npos)
      ++i;
    if (i > start) {
      // The limit is checked only when a 31st word is found, so exactly 30 words pass. On either
      // failure out is left unchanged.
      if (words.size() == kMaxWords)
        return code::kTooManyWords;
      words.emplace_back(line.substr(start, i - start));
    }
  }
  if (words.empty())
    return code::kNoWord;
  out = Words(std::move(words));
  return code::kOk;
}

} // namespace qvl::dev
