// The words of one command line: pieces between command-part separators. Entries past
// the last word read as empty, so a handler that looks at a missing argument finds none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::dev {

constexpr size_t kMaxWords = 30;

class Words {
public:
  Words() = default;
  explicit Words(std::vector<std::string> list) : list_(std::move(list)) {}
  const std::string &operator[](size_t i) const { return i < list_.size() ? list_[i] : empty_; }
  std::string &at(size_t i) { return list_.at(i); }
  size_t size() const { return list_.size(); }
  // Number of arguments after the command word.
  int arguments() const { return list_.empty() ? 0 : static_cast<int>(list_.size()) - 1; }
  // The words from index first on, as a list of their own.
  Words from(size_t first) const;

private:
  std::vector<std::string> list_;
  std::string empty_;
};

// Splits a line at any of the separator characters; runs of separators and separators
// at either end make no empty words. 0, or 9902 (no word), or 9903 (more than 30).
int16_t split(std::string_view line, std::string_view separators, Words &out);

} // namespace qvl::dev
