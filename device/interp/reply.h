// Reply assembly: every command answers one line made of items, and records one
// outcome. Items are joined by one blank; the reply-part separator replaces the blanks
// inside items. The assembly holds at most kReplyCapacity characters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::dev {

class Interpreter;

constexpr size_t kReplyCapacity = 499;
constexpr size_t kRouterReplyMax = 350;

// Item flags.
constexpr int kFirst = 1;
constexpr int kLast = 2;
constexpr int kOnly = kFirst | kLast;

struct Options {
  bool echo = false;    // E
  bool errors = false;  // A
  bool details = false; // D
};

struct Outcomes {
  int16_t last = 0;
  int16_t lastFailure = 0;
  uint32_t failures = 0;
};

class Reply {
public:
  void begin() { text_ = " ", overflow_ = false; }
  // Appends an item (already rebuilt for the separator); text beyond the capacity is
  // cut off and marks the reply as overflowed.
  void append(std::string_view item, int flags);
  const std::string &text() const { return text_; }
  bool overflowed() const { return overflow_; }

private:
  std::string text_ = " ";
  bool overflow_ = false;
};

// Appends an item to the device's reply under the reply-part separator in force.
void appendItem(Interpreter &interp, std::string_view item, int flags);
// Appends words five to an item, the first item led by lead ("LIS ", "DCO " or
// empty), with the first- and last-item flags; nothing when words is empty.
void appendInFives(Interpreter &interp, std::string_view lead, const std::vector<std::string> &words);
// Records a command's outcome and returns it; with option A a failure replaces the
// reply by "ERROR <code>".
int16_t recordOutcome(Interpreter &interp, int16_t code);
// "HELP " with option E, else empty.
std::string_view helpPrefix(const Interpreter &interp);
// Help mode of every command: the syntax line (its "%s" filled with the help prefix) as
// the only item, outcome 0.
int16_t answerHelp(Interpreter &interp, const char *syntax);

} // namespace qvl::dev
