#include "comm/reply_parser.h"

#include <bitset>
#include <charconv>
#include <cstring>
#include <string>

#include "comm/float_text.h"

namespace qvl::comm {
namespace {

constexpr size_t kCountChars = 5; // a count is read from at most this many characters
constexpr size_t kNoLimit = static_cast<size_t>(-1);
constexpr long kSaturate = 1000000;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// A decimal integer from at most `limit` characters at t (never past the NUL): leading
// blanks, one sign, digits up to the first non-digit; no digits gives 0. Saturates far
// beyond any meaningful count.
long readNumber(const char *t, size_t limit) {
  size_t i = 0;
  while (i < limit && t[i] != '\0' && isBlank(t[i])) ++i;
  bool negative = false;
  if (i < limit && (t[i] == '+' || t[i] == '-')) negative = (t[i++] == '-');
  long v = 0;
  while (i < limit && t[i] >= '0' && t[i] <= '9') {
    if (v < kSaturate) v = v * 10 + (t[i] - '0');
    ++i;
  }
  return negative ? -v : v;
}

// "(c)" at t[at]: one to three characters then ")", "()" gives 0. Sets the channel and
// the index of the ")". False for a missing bracket or a negative number (a negative
// channel would read as "start a new parse" to the caller that passes it back).
bool readChannel(const char *t, size_t at, int16_t *channel, size_t *close) {
  if (t[at] != '(') return false;
  for (size_t k = 1; k <= 4; ++k) {
    const char c = t[at + k];
    if (c == '\0') return false;
    if (c == ')') {
      const long v = readNumber(t + at + 1, k - 1);
      if (v < 0) return false;
      *channel = static_cast<int16_t>(v);
      *close = at + k;
      return true;
    }
  }
  return false;
}

// A quoted argument at t[at] (which must be '"'): bytes up to the next '"'. \C(ddd) is
// the byte with code ddd and takes seven characters (fewer when cut short by the end
// or a backslash); a backslash before any other
// character is one backslash byte, and that character is rewritten to a backslash so
// that the template scan reads the pair as "\\". A missing closing quote gives an empty
// argument. Calls sink(byte) for each byte; returns false when the argument is empty.
template <typename Sink> bool readArgument(char *t, size_t at, Sink sink) {
  if (t[at] != '"') return false;
  // Find the end first: without a closing quote the argument is empty and nothing is
  // rewritten.
  size_t i = at + 1;
  auto advance = [&](size_t j) {
    if (t[j] != '\\') return j + 1;
    const char next = t[j + 1];
    if (next == '\0') return j + 1;
    if (upper(next) == 'C') {
      // Seven characters, but never across the end or another backslash: the template
      // scan treats every backslash as the start of a pair, and the argument must agree.
      size_t k = j + 2;
      while (k < j + 7 && t[k] != '\0' && t[k] != '\\') ++k;
      return k;
    }
    return j + 2;
  };
  while (t[i] != '\0' && t[i] != '"') i = advance(i);
  if (t[i] != '"') return false;
  const size_t end = i;

  bool any = false;
  for (i = at + 1; i < end;) {
    const size_t next = advance(i);
    if (t[i] == '\\' && next - i >= 2 && upper(t[i + 1]) == 'C') {
      const size_t digits = next - i > 3 ? next - i - 3 : 0;
      sink(static_cast<uint8_t>(readNumber(t + i + 3, digits < 3 ? digits : 3)));
    } else if (t[i] == '\\') {
      if (next - i == 2) t[i + 1] = '\\';
      sink(static_cast<uint8_t>('\\'));
    } else {
      sink(static_cast<uint8_t>(t[i]));
    }
    any = true;
    i = next;
  }
  return any;
}

// The bytes of a set argument as a membership table.
bool readSet(char *t, size_t at, std::bitset<256> *set) {
  return readArgument(t, at, [&](uint8_t b) { set->set(b); });
}

void copyText(const uint8_t *p, size_t n, char *value) {
  if (n > kValueTextMax) n = kValueTextMax;
  std::memcpy(value, p, n);
  value[n] = '\0';
}

void writeInt(long v, char *value) {
  auto r = std::to_chars(value, value + kValueTextMax, v);
  *r.ptr = '\0';
}

void writeHex(const uint8_t *p, size_t n, char *value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < n; ++i) {
    value[2 * i] = kDigits[p[i] >> 4];
    value[2 * i + 1] = kDigits[p[i] & 0xF];
  }
  value[2 * n] = '\0';
}

float floatFrom(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Index of the first byte in [p, p+n) that is in the set, or n.
size_t findStop(const uint8_t *p, size_t n, const std::bitset<256> &set) {
  size_t i = 0;
  while (i < n && !set.test(p[i])) ++i;
  return i;
}

enum class Outcome { kOk, kNoMatch, kBadTemplate };

struct StepResult {
  Outcome outcome;
  size_t consumed;
};

} // namespace

void ReplyParser::reset() {
  templateOffset_ = 0;
  dataOffset_ = 0;
  stepCount_ = 0;
  std::memset(sequence_, 0, sizeof sequence_);
  flagChannel_ = -1;
}

void ReplyParser::record(uint32_t bytes) {
  // The table keeps the first hundred steps; later steps still run and count.
  if (stepCount_ < kSequenceSize) sequence_[stepCount_] = static_cast<int32_t>(bytes);
  ++stepCount_;
  dataOffset_ += bytes;
}

int32_t ReplyParser::sequence(int32_t index) const {
  if (index < 0 || index >= kSequenceSize) return -1;
  return sequence_[index];
}

ParseResult ReplyParser::parse(const uint8_t *data, size_t length, char *t, char *value,
                               int16_t *channel) {
  if (*channel == -1) reset();
  const size_t tlen = std::strlen(t);
  // A template that changed under a parse in progress: never scan past its end.
  if (templateOffset_ > tlen) return kParseBadTemplate;
  if (data == nullptr) length = 0;

  auto remaining = [&] { return dataOffset_ < length ? length - dataOffset_ : size_t{0}; };
  // The template offset follows every completed step, so a later call resumes after
  // the steps (including those without a value) that this call already took.
  size_t scan = templateOffset_;

  while (remaining() > 0) {
    const char *bs = std::strchr(t + scan, '\\');
    if (bs == nullptr) goto finished;
    const size_t at = static_cast<size_t>(bs - t);
    const char letter = upper(t[at + 1]);
    const uint8_t *p = data + dataOffset_;
    const size_t left = remaining();

    switch (letter) {
    case 'C':
      scan = templateOffset_ = at + 1;
      continue;
    case '\\':
      scan = templateOffset_ = at + 2;
      continue;
    case 'T': {
      int16_t c;
      size_t close;
      if (!readChannel(t, at + 2, &c, &close)) {
        templateOffset_ = at;
        return kParseBadTemplate;
      }
      flagChannel_ = c;
      record(0);
      scan = templateOffset_ = close + 1;
      continue;
    }
    case 'I':
    case 'S': {
      StepResult r{Outcome::kNoMatch, 0};
      if (letter == 'I' && t[at + 2] == '"') {
        std::bitset<256> set;
        if (readSet(t, at + 2, &set)) {
          const size_t stop = findStop(p, left, set);
          if (stop < left) r = {Outcome::kOk, stop};
        }
      } else if (letter == 'I') {
        const long n = readNumber(t + at + 2, kCountChars);
        if (n < 0) r = {Outcome::kBadTemplate, 0};
        else if (left > static_cast<size_t>(n)) r = {Outcome::kOk, static_cast<size_t>(n)};
      } else if (t[at + 2] != '"') {
        r = {Outcome::kBadTemplate, 0}; // nothing defined to search for
      } else {
        std::string text;
        readArgument(t, at + 2, [&](uint8_t b) { text.push_back(static_cast<char>(b)); });
        if (!text.empty() && text.size() <= left) {
          const void *hit = memmem(p, left, text.data(), text.size());
          if (hit != nullptr)
            r = {Outcome::kOk, static_cast<size_t>(static_cast<const uint8_t *>(hit) - p) + text.size()};
        }
      }
      if (r.outcome != Outcome::kOk) {
        templateOffset_ = at;
        return r.outcome == Outcome::kNoMatch ? kParseNoMatch : kParseBadTemplate;
      }
      record(static_cast<uint32_t>(r.consumed));
      scan = templateOffset_ = at + 2;
      continue;
    }
    case 'E': case 'H': case 'J': case 'K': case 'L': case 'M': case 'N':
    case 'O': case 'P': case 'Q': case 'R': case 'Z': {
      int16_t c;
      size_t close;
      if (!readChannel(t, at + 2, &c, &close)) {
        templateOffset_ = at;
        return kParseBadTemplate;
      }
      *channel = c;
      StepResult r{Outcome::kNoMatch, 0};
      char text[kValueTextMax + 1] = {};
      switch (letter) {
      case 'E':
        if (t[close + 1] == '"') {
          std::bitset<256> set;
          if (readSet(t, close + 1, &set)) {
            const size_t stop = findStop(p, left, set);
            if (stop < left) {
              copyText(p, stop, text);
              r = {Outcome::kOk, stop};
            }
          }
        } else {
          const long n = readNumber(t + close + 1, kCountChars);
          if (n < 0) {
            r = {Outcome::kBadTemplate, 0};
          } else if (n > 0 && left > static_cast<size_t>(n)) {
            copyText(p, static_cast<size_t>(n), text);
            r = {Outcome::kOk, static_cast<size_t>(n)};
          }
        }
        break;
      case 'H': {
        const long n = readNumber(t + close + 1, kCountChars);
        if (n < 0) {
          r = {Outcome::kBadTemplate, 0};
        } else if (n > 0 && left > static_cast<size_t>(n)) {
          const size_t m = n < 6 ? static_cast<size_t>(n) : 6;
          writeHex(p, m, text);
          r = {Outcome::kOk, m};
        }
        break;
      }
      case 'J':
      case 'K':
      case 'L':
      case 'M':
        if (left >= 2) {
          const bool lowFirst = (letter == 'J' || letter == 'L');
          const uint16_t u = lowFirst ? static_cast<uint16_t>(p[0] | (p[1] << 8))
                                      : static_cast<uint16_t>((p[0] << 8) | p[1]);
          const bool isSigned = (letter == 'J' || letter == 'K');
          writeInt(isSigned ? static_cast<long>(static_cast<int16_t>(u)) : static_cast<long>(u), text);
          r = {Outcome::kOk, 2};
        }
        break;
      case 'N':
      case 'O':
        if (left >= 1) {
          writeInt(letter == 'N' ? static_cast<long>(static_cast<int8_t>(p[0])) : static_cast<long>(p[0]), text);
          r = {Outcome::kOk, 1};
        }
        break;
      case 'P':
        if (left >= 1) {
          const long bit = readNumber(t + close + 1, kNoLimit);
          if (bit >= 0 && bit <= 7) {
            std::strcpy(text, (p[0] >> bit) & 1 ? "1" : "0");
            r = {Outcome::kOk, 0};
          }
        }
        break;
      case 'Q':
      case 'R':
        if (left >= 4) {
          const uint32_t bits =
              letter == 'Q'
                  ? static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                        (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24)
                  : static_cast<uint32_t>(p[3]) | (static_cast<uint32_t>(p[2]) << 8) |
                        (static_cast<uint32_t>(p[1]) << 16) | (static_cast<uint32_t>(p[0]) << 24);
          formatFloat(floatFrom(bits), text);
          r = {Outcome::kOk, 4};
        }
        break;
      case 'Z':
        if (left >= 7) {
          writeInt((static_cast<long>(p[1]) << 16) | (static_cast<long>(p[3]) << 8) | p[5], text);
          r = {Outcome::kOk, 6};
        }
        break;
      }
      if (r.outcome != Outcome::kOk) {
        templateOffset_ = at;
        return r.outcome == Outcome::kNoMatch ? kParseNoMatch : kParseBadTemplate;
      }
      std::memcpy(value, text, kValueTextMax + 1);
      record(static_cast<uint32_t>(r.consumed));
      templateOffset_ = close;
      return kParseValue;
    }
    default:
      templateOffset_ = at;
      return kParseBadTemplate;
    }
  }

  // The data is used up: more is needed while a step remains.
  for (size_t i = scan;;) {
    const char *bs = std::strchr(t + i, '\\');
    if (bs == nullptr) break;
    const size_t at = static_cast<size_t>(bs - t);
    const char letter = upper(t[at + 1]);
    if (letter == '\\') {
      i = at + 2;
    } else if (letter == 'C') {
      i = at + 1;
    } else {
      return kParseNoMatch;
    }
  }

finished:
  if (flagChannel_ != -1) {
    std::strcpy(value, "1");
    *channel = flagChannel_;
    flagChannel_ = -1;
    record(0);
    templateOffset_ = scan;
    return kParseValue;
  }
  if (stepCount_ < kSequenceSize) sequence_[stepCount_] = static_cast<int32_t>(length);
  return kParseDone;
}

size_t templateFault(std::string templ) {
  char *t = templ.data();
  auto rewrite = [&](size_t at) { readArgument(t, at, [](uint8_t) {}); };
  size_t scan = 0;
  for (;;) {
    const char *bs = std::strchr(t + scan, '\\');
    if (bs == nullptr) return std::string::npos;
    const size_t at = static_cast<size_t>(bs - t);
    const char letter = upper(t[at + 1]);
    int16_t c;
    size_t close;
    switch (letter) {
    case 'C':
      scan = at + 1;
      continue;
    case '\\':
      scan = at + 2;
      continue;
    case 'T':
      if (!readChannel(t, at + 2, &c, &close)) return at;
      scan = close + 1;
      continue;
    case 'I':
      if (t[at + 2] == '"') rewrite(at + 2);
      else if (readNumber(t + at + 2, kCountChars) < 0) return at;
      scan = at + 2;
      continue;
    case 'S':
      if (t[at + 2] != '"') return at;
      rewrite(at + 2);
      scan = at + 2;
      continue;
    case 'E': case 'H': case 'J': case 'K': case 'L': case 'M': case 'N':
    case 'O': case 'P': case 'Q': case 'R': case 'Z':
      if (!readChannel(t, at + 2, &c, &close)) return at;
      if (letter == 'E' && t[close + 1] == '"') rewrite(close + 1);
      else if ((letter == 'E' || letter == 'H') && readNumber(t + close + 1, kCountChars) < 0) return at;
      scan = close;
      continue;
    default:
      return at;
    }
  }
}

} // namespace qvl::comm
