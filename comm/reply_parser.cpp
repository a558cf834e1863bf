#include "comm/reply_parser.h"

#include <array>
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
bool readChannelNumber(const char *t, size_t at, int16_t *channel, size_t *close) {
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

// What a step found in the data: its outcome and the bytes it consumed.
struct Found {
  Outcome outcome;
  size_t consumed;
};
constexpr Found kNoMatch{Outcome::kNoMatch, 0};
constexpr Found kBadTemplate{Outcome::kBadTemplate, 0};

// The data a step sees, and where its arguments start in the template.
struct StepInput {
  char *t;
  size_t arg;
  const uint8_t *p; // the data not yet consumed
  size_t left;
};

// A count argument: n bytes, found when more than n bytes are left.
Found countStep(const StepInput &in, bool zeroAllowed, size_t *n) {
  const long v = readNumber(in.t + in.arg, kCountChars);
  if (v < 0) return kBadTemplate;
  if ((v == 0 && !zeroAllowed) || in.left <= static_cast<size_t>(v)) return kNoMatch;
  *n = static_cast<size_t>(v);
  return {Outcome::kOk, *n};
}

// A set argument: the bytes up to (not including) the first byte of the set.
Found setStep(const StepInput &in) {
  std::bitset<256> set;
  if (!readSet(in.t, in.arg, &set)) return kNoMatch;
  const size_t stop = findStop(in.p, in.left, set);
  return stop < in.left ? Found{Outcome::kOk, stop} : kNoMatch;
}

// \I: skips a count of bytes, or the bytes up to one of a set.
Found ignoreStep(const StepInput &in, char *) {
  if (in.t[in.arg] == '"') return setStep(in);
  size_t n = 0;
  return countStep(in, true, &n);
}

// \S: skips up to and including a text.
Found searchStep(const StepInput &in, char *) {
  if (in.t[in.arg] != '"') return kBadTemplate; // nothing defined to search for
  std::string text;
  readArgument(in.t, in.arg, [&](uint8_t b) { text.push_back(static_cast<char>(b)); });
  if (text.empty() || text.size() > in.left) return kNoMatch;
  const void *hit = memmem(in.p, in.left, text.data(), text.size());
  if (hit == nullptr) return kNoMatch;
  return {Outcome::kOk, static_cast<size_t>(static_cast<const uint8_t *>(hit) - in.p) + text.size()};
}

// \E: the bytes up to one of a set, or a count of bytes, as text.
Found textStep(const StepInput &in, char *text) {
  Found f{};
  if (in.t[in.arg] == '"') {
    f = setStep(in);
  } else {
    size_t n = 0;
    f = countStep(in, false, &n);
  }
  if (f.outcome == Outcome::kOk) copyText(in.p, f.consumed, text);
  return f;
}

// \H: a count of bytes in hexadecimal, of which at most six are consumed.
Found hexStep(const StepInput &in, char *text) {
  size_t n = 0;
  Found f = countStep(in, false, &n);
  if (f.outcome != Outcome::kOk) return f;
  f.consumed = n < 6 ? n : 6;
  writeHex(in.p, f.consumed, text);
  return f;
}

// \J \K \L \M: a 16-bit word, low byte first or high byte first, signed or not.
template <bool LowFirst, bool Signed> Found wordStep(const StepInput &in, char *text) {
  if (in.left < 2) return kNoMatch;
  const uint8_t *p = in.p;
  const uint16_t u = LowFirst ? static_cast<uint16_t>(p[0] | (p[1] << 8)) : static_cast<uint16_t>((p[0] << 8) | p[1]);
  writeInt(Signed ? static_cast<long>(static_cast<int16_t>(u)) : static_cast<long>(u), text);
  return {Outcome::kOk, 2};
}

// \N \O: one byte, signed or not.
template <bool Signed> Found byteStep(const StepInput &in, char *text) {
  if (in.left < 1) return kNoMatch;
  writeInt(Signed ? static_cast<long>(static_cast<int8_t>(in.p[0])) : static_cast<long>(in.p[0]), text);
  return {Outcome::kOk, 1};
}

// \P: one bit (0 to 7) of the next byte, which stays for the next step.
Found bitStep(const StepInput &in, char *text) {
  if (in.left < 1) return kNoMatch;
  const long bit = readNumber(in.t + in.arg, kNoLimit);
  if (bit < 0 || bit > 7) return kNoMatch;
  std::strcpy(text, (in.p[0] >> bit) & 1 ? "1" : "0");
  return {Outcome::kOk, 0};
}

// \Q \R: a 32-bit float, low byte first or high byte first.
template <bool LowFirst> Found floatStep(const StepInput &in, char *text) {
  if (in.left < 4) return kNoMatch;
  uint32_t bits = 0;
  for (int k = 0; k < 4; ++k)
    bits |= static_cast<uint32_t>(in.p[LowFirst ? k : 3 - k]) << (8 * k);
  formatFloat(floatFrom(bits), text);
  return {Outcome::kOk, 4};
}

// \Z: a 24-bit number from the odd bytes of seven, of which six are consumed.
Found oddBytesStep(const StepInput &in, char *text) {
  if (in.left < 7) return kNoMatch;
  writeInt((static_cast<long>(in.p[1]) << 16) | (static_cast<long>(in.p[3]) << 8) | in.p[5], text);
  return {Outcome::kOk, 6};
}

enum class StepKind {
  kEscape, // template only: the scan moves on by `skip` characters
  kFlag,   // \T(c): a value 1 for channel c once the data is used up
  kSkip,   // consumes data, hands out nothing
  kValue,  // (c) after the letter: consumes data and hands out one value for channel c
};

struct Step {
  char letter;
  StepKind kind;
  size_t skip;
  Found (*run)(const StepInput &, char *text);
};

constexpr Step kSteps[] = {
    {'\\', StepKind::kEscape, 2, nullptr},
    {'C', StepKind::kEscape, 1, nullptr}, // a byte code belongs inside an argument
    {'T', StepKind::kFlag, 0, nullptr},
    {'I', StepKind::kSkip, 0, ignoreStep},
    {'S', StepKind::kSkip, 0, searchStep},
    {'E', StepKind::kValue, 0, textStep},
    {'H', StepKind::kValue, 0, hexStep},
    {'J', StepKind::kValue, 0, wordStep<true, true>},
    {'K', StepKind::kValue, 0, wordStep<false, true>},
    {'L', StepKind::kValue, 0, wordStep<true, false>},
    {'M', StepKind::kValue, 0, wordStep<false, false>},
    {'N', StepKind::kValue, 0, byteStep<true>},
    {'O', StepKind::kValue, 0, byteStep<false>},
    {'P', StepKind::kValue, 0, bitStep},
    {'Q', StepKind::kValue, 0, floatStep<true>},
    {'R', StepKind::kValue, 0, floatStep<false>},
    {'Z', StepKind::kValue, 0, oddBytesStep},
};

// The step of each letter (either case) by its byte: 0 for none, else index + 1.
constexpr auto kStepIndex = [] {
  std::array<uint8_t, 256> index{};
  for (size_t i = 0; i < std::size(kSteps); ++i) {
    const char c = kSteps[i].letter;
    index[static_cast<uint8_t>(c)] = static_cast<uint8_t>(i + 1);
    if (c >= 'A' && c <= 'Z') index[static_cast<uint8_t>(c - 'A' + 'a')] = static_cast<uint8_t>(i + 1);
  }
  return index;
}();

const Step *stepFor(char letter) {
  const uint8_t i = kStepIndex[static_cast<uint8_t>(letter)];
  return i == 0 ? nullptr : &kSteps[i - 1];
}

// Whether a step that needs data remains in the template from `scan` on.
bool dataStepRemains(const char *t, size_t scan) {
  for (size_t i = scan;;) {
    const char *bs = std::strchr(t + i, '\\');
    if (bs == nullptr) return false;
    const size_t at = static_cast<size_t>(bs - t);
    const Step *step = stepFor(t[at + 1]);
    if (step == nullptr || step->kind != StepKind::kEscape) return true;
    i = at + step->skip;
  }
}

ParseResult failure(Outcome o) { return o == Outcome::kNoMatch ? kParseNoMatch : kParseBadTemplate; }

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
  // A template that changed under a parse in progress: never scan past its end.
  if (templateOffset_ > std::strlen(t)) return kParseBadTemplate;
  if (data == nullptr) length = 0;

  // The template offset follows every completed step, so a later call resumes after
  // the steps (including those without a value) that this call already took.
  size_t scan = templateOffset_;
  while (dataOffset_ < length) {
    const char *bs = std::strchr(t + scan, '\\');
    if (bs == nullptr) return finish(scan, length, value, channel);
    const size_t at = static_cast<size_t>(bs - t);
    const Step *step = stepFor(t[at + 1]);
    if (step == nullptr) {
      templateOffset_ = at;
      return kParseBadTemplate;
    }
    if (step->kind == StepKind::kEscape) {
      scan = templateOffset_ = at + step->skip;
      continue;
    }
    // Every other step: the template offset stays at the step while it fails.
    templateOffset_ = at;
    int16_t stepChannel = -1;
    size_t arg = at + 2;
    if (step->kind == StepKind::kFlag || step->kind == StepKind::kValue) {
      size_t close = 0;
      if (!readChannelNumber(t, at + 2, &stepChannel, &close)) return kParseBadTemplate;
      arg = close + 1;
    }
    if (step->kind == StepKind::kFlag) {
      flagChannel_ = stepChannel;
      record(0);
      scan = templateOffset_ = arg;
      continue;
    }
    if (step->kind == StepKind::kValue) *channel = stepChannel;
    const StepInput in{t, arg, data + dataOffset_, length - dataOffset_};
    char text[kValueTextMax + 1] = {};
    const Found found = step->run(in, text);
    if (found.outcome != Outcome::kOk) return failure(found.outcome);
    record(static_cast<uint32_t>(found.consumed));
    if (step->kind == StepKind::kSkip) {
      scan = templateOffset_ = at + 2;
      continue;
    }
    std::memcpy(value, text, kValueTextMax + 1);
    templateOffset_ = arg - 1;
    return kParseValue;
  }
  // The data is used up: more is needed while a step remains.
  if (dataStepRemains(t, scan)) return kParseNoMatch;
  return finish(scan, length, value, channel);
}

// The end of the template: a pending flag hands out its value first.
ParseResult ReplyParser::finish(size_t scan, size_t length, char *value, int16_t *channel) {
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
      if (!readChannelNumber(t, at + 2, &c, &close)) return at;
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
      if (!readChannelNumber(t, at + 2, &c, &close)) return at;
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
