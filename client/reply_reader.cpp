/*
 * Takes device replies apart: most readers split a reply into words with replyWords under the
 * learnt ReplyForm, check them against one command's reply shape and return a Parsed value whose
 * fit says the shape matched, matched but could fit another separator too, or did not. Helpers
 * recognise full channel numbers (prefix and four digits), echo leads and a trailing "<word>
 * failed"; readReply combines them to pick among one-channel, blank-separated echo,
 * other-separator echo and echo-less paths. dconfigReply needs no learnt form: it finds the
 * separator where it repeats after RP's hex value.
 */
#include "client/reply_reader.h"

#include <cctype>
#include <cstdlib>

namespace qvl::client {

namespace {

// Letters a SHOW attribute may begin with; any other letter makes showReply refuse the word.
constexpr std::string_view kAttributeLetters = "CDEFIMNORSTUW";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool isNameChar(char c) { return isAlnum(c) || c == '_'; }

bool allDigits(std::string_view w) {
  if (w.empty())
    return false;
  for (char c : w)
    if (!isDigit(c))
      return false;
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ')
    s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ')
    s.remove_suffix(1);
  return s;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Where "<commandWord><separator>failed" ends the reply (the separator the learnt one,
// or any bytes that are no letters or digits); npos when it does not.
size_t failureAt(std::string_view reply, std::string_view commandWord, std::string_view separator) {
  constexpr std::string_view kFailed = "failed";
  reply = trimBlanks(reply);
  if (reply.size() < commandWord.size() + kFailed.size() || reply.substr(reply.size() - kFailed.size()) != kFailed)
    return std::string_view::npos;
  // Counts the separator bytes ending at k: the learnt separator if it is there, else up to six
  // bytes that are no letters or digits, possibly none, so "READfailed" under an empty separator
  // matches too.
  auto separatorBefore = [&](size_t k) {
    if (!separator.empty() && k >= separator.size() && reply.substr(k - separator.size(), separator.size()) == separator)
      return separator.size();
    size_t n = 0;
    while (n < 6 && n < k && !isAlnum(reply[k - n - 1]))
      ++n;
    return n;
  };
  // Example, separator " ", commandWord "READ": in "REA 30100 5 READ failed" k steps back over the
  // blank before "failed", finds "READ" and returns 12.
  size_t k = reply.size() - kFailed.size();
  k -= separatorBefore(k);
  if (k < commandWord.size() || reply.substr(k - commandWord.size(), commandWord.size()) != commandWord)
    return std::string_view::npos;
  size_t at = k - commandWord.size();
  // The command word stands at the start or after a separator, not inside a value.
  if (at > 0 && separatorBefore(at) == 0)
    return std::string_view::npos;
  return at;
}

// A full number glued to what follows (an empty separator): the prefix and four digits,
// whatever comes after them; its length, or 0.
size_t gluedNumberAt(std::string_view s, std::string_view prefix) {
  size_t n = prefix.size() + 4;
  if (s.size() < n || !startsWith(s, prefix))
    return 0;
  for (size_t i = prefix.size(); i < n; ++i)
    if (!isDigit(s[i]))
      return 0;
  return n;
}

// The length of "<prefix><four digits>" at the front of s, 0 when s does not begin with one
// that ends there (no digit follows).
size_t fullNumberAt(std::string_view s, std::string_view prefix) {
  size_t n = gluedNumberAt(s, prefix);
  // A digit right after the number rejects it: under prefix "3", "301005" gives 0 where "30100,5"
  // gives 5.
  return n > 0 && n < s.size() && isDigit(s[n]) ? 0 : n;
}

// An echoed reply "<head><X><full number><X>..." whose X is neither the learnt separator
// nor blanks: the reply shows that the separator changed.
bool echoUnderOtherSeparator(std::string_view body, std::string_view head, const ReplyForm &form) {
  body = trimBlanks(body);
  if (!startsWith(body, head))
    return false;
  std::string_view rest = body.substr(head.size());
  // Tries each X of one to six bytes after the head. Example, learnt separator " ": "REA,30100,5"
  // has "," before and after 30100, so the echo shows the separator is now ",".
  for (size_t j = 1; j <= 6 && j < rest.size(); ++j) {
    std::string_view x = rest.substr(0, j);
    if (x == form.separator || x.find_first_not_of(' ') == std::string_view::npos)
      continue;
    size_t n = fullNumberAt(rest.substr(j), form.prefix);
    if (n == 0)
      continue;
    std::string_view after = rest.substr(j + n);
    if (after.empty() || startsWith(after, x))
      return true;
  }
  return false;
}

// "<head><sep><full number><sep>" at the front, sep the learnt separator or one blank:
// the length taken and the number; 0 when the item is no echo item.
size_t echoLead(std::string_view item, std::string_view head, const ReplyForm &form, std::string &number) {
  if (!startsWith(item, head))
    return 0;
  if (form.separator.empty()) {
    // Under an empty separator the echo is glued to the value: head, full number, value.
    size_t n = gluedNumberAt(item.substr(head.size()), form.prefix);
    if (n > 0) {
      number = std::string(item.substr(head.size(), n));
      return head.size() + n;
    }
  }
  // Example, separator ",": "REA,30100,5" gives number 30100 and lead 10, taking the comma after
  // the number as well.
  for (std::string_view sep : {std::string_view(form.separator), std::string_view(" ")}) {
    if (sep.empty())
      continue;
    size_t at = head.size();
    if (item.substr(at, sep.size()) != sep)
      continue;
    at += sep.size();
    size_t n = fullNumberAt(item.substr(at), form.prefix);
    if (n == 0)
      continue;
    number = std::string(item.substr(at, n));
    at += n;
    if (at == item.size())
      return at;
    if (item.substr(at, sep.size()) == sep)
      return at + sep.size();
  }
  return 0;
}

std::vector<std::string> splitAtBlanks(std::string_view s) { return replyWords(s, " "); }

} // namespace

std::vector<std::string> replyWords(std::string_view reply, std::string_view separator) {
  std::vector<std::string> words;
  std::string word;
  bool atSeparator = separator.size() > 0 && separator != " ";
  size_t i = 0;
  auto flush = [&] {
    if (!word.empty())
      words.push_back(std::move(word));
    word.clear();
  };
  while (i < reply.size()) {
    if (reply[i] == ' ') {
      flush();
      ++i;
    } else if (atSeparator && reply.substr(i, separator.size()) == separator) {
      flush();
      i += separator.size();
    } else {
      word += reply[i++];
    }
  }
  flush();
  return words;
}

std::optional<int> errorReply(std::string_view reply) {
  std::string_view s = trimBlanks(reply);
  if (!startsWith(s, "ERROR"))
    return std::nullopt;
  s.remove_prefix(5);
  size_t skipped = 0;
  // Skips up to six separator bytes but never '-', which stays as the sign: "ERROR 30" and
  // "ERROR30" give 30, "ERROR,-5" gives -5.
  while (!s.empty() && !isAlnum(s[0]) && s[0] != '-' && skipped < 6) {
    s.remove_prefix(1);
    ++skipped;
  }
  if (s.empty() || s.size() > 6)
    return std::nullopt;
  std::string_view digits = s[0] == '-' ? s.substr(1) : s;
  if (!allDigits(digits))
    return std::nullopt;
  return std::atoi(std::string(s).c_str());
}

int judgeOutcome(std::string_view reply, int carried, std::string_view commandWord) {
  // A carried outcome of 0 or more wins even over an "ERROR" text; a negative one means none was
  // carried.
  if (carried >= 0)
    return carried;
  if (auto code = errorReply(reply))
    return *code;
  if (!commandWord.empty())
    return failureAt(reply, commandWord, "") != std::string_view::npos ? kFailedWithoutCode : 0;
  // Any command: "<word> failed" ends the reply.
  std::string_view s = trimBlanks(reply);
  constexpr std::string_view kFailed = "failed";
  // "SHOW failed" gives kFailedWithoutCode; "failed" alone or "unfailed" give 0, as the byte
  // before must exist and be no letter or digit.
  if (s.size() > kFailed.size() && s.substr(s.size() - kFailed.size()) == kFailed &&
      !isAlnum(s[s.size() - kFailed.size() - 1]))
    return kFailedWithoutCode;
  return 0;
}

std::optional<double> numberOf(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && (s[0] == '+' || s[0] == '-'))
    s.remove_prefix(1);
  auto lower = [](std::string_view w) {
    std::string out(w);
    for (char &c : out)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  bool special = lower(s) == "inf" || lower(s) == "nan";
  // The text must match a plain decimal grammar before strtod sees it, so forms strtod would also
  // take, such as "0x10" or leading blanks, are no number: ".5", "5." and "-1e+3" pass; ".", "1e"
  // and "5x" do not.
  if (!special) {
    size_t i = 0, digits = 0;
    while (i < s.size() && isDigit(s[i]))
      ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && isDigit(s[i]))
        ++i, ++digits;
    }
    if (digits == 0)
      return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        ++i;
      size_t exponent = 0;
      while (i < s.size() && isDigit(s[i]))
        ++i, ++exponent;
      if (exponent == 0)
        return std::nullopt;
    }
    if (i != s.size())
      return std::nullopt;
  }
  return std::strtod(std::string(text).c_str(), nullptr);
}

bool isFullNumber(std::string_view word, std::string_view prefix) {
  return fullNumberAt(word, prefix) == word.size() && !word.empty();
}

bool isNameWord(std::string_view word) {
  if (word.empty())
    return false;
  for (char c : word)
    if (!isNameChar(c))
      return false;
  return true;
}

ReadValue valueOf(std::string_view text, bool marks) {
  ReadValue v;
  size_t cut = text.size();
  if (marks) {
    // Marks run to the end: each is "/" or "\" and a name or full number.
    std::vector<AlarmMark> found;
    size_t end = text.size();
    // Walks back one mark at a time. Example: "5.2/HI\30105" gives marks HI (high) and 30105 (low)
    // in text order, stops at the "." and leaves value "5.2", number 5.2.
    while (end > 0) {
      size_t i = end;
      while (i > 0 && isNameChar(text[i - 1]))
        --i;
      // A slash with no name after it, a name reaching the start, or a name without a slash before
      // it ends the marks.
      if (i == end || i == 0 || (text[i - 1] != '/' && text[i - 1] != '\\'))
        break;
      found.insert(found.begin(), AlarmMark{std::string(text.substr(i, end - i)), text[i - 1] == '/'});
      end = i - 1;
    }
    if (end > 0) { // nothing but marks is a text value
      cut = end;
      v.alarms = std::move(found);
    }
  }
  v.text = std::string(text.substr(0, cut));
  v.number = numberOf(v.text);
  return v;
}

Parsed<ReadReply> readReply(std::string_view reply, int outcome, const ReplyForm &form, bool marks, bool oneChannel) {
  Parsed<ReadReply> out;
  std::string_view head = marks ? "ARE" : "REA";
  std::string_view word = marks ? "AREAD" : "READ";
  std::string_view body = reply;
  // A failed read still fits, keeping the outcome in failure; values come only from text before a
  // recognised "<word> failed" ending, and an error reply gives none.
  if (outcome != 0) {
    out.fit = Fit::kFits;
    out.value.failure = outcome;
    if (errorReply(reply))
      return out;
    size_t at = failureAt(reply, word, form.separator);
    if (at == std::string_view::npos)
      return out; // a failure in an unknown form: no value is taken from it
    body = trimBlanks(reply).substr(0, at);
  }
  // Returns the fit set so far: kNotShape for a successful read, so the session learns the form
  // again; a failed read keeps kFits and its failure.
  if (echoUnderOtherSeparator(body, head, form))
    return out;
  body = trimBlanks(body);
  const std::string &sep = form.separator;

  // One channel's reply is read whole, blanks included, as one value after any echo lead; without
  // echo its channel stays empty.
  if (oneChannel) {
    out.fit = Fit::kFits;
    if (outcome != 0)
      return out;
    std::string number;
    size_t lead = echoLead(body, head, form, number);
    ReadValue v = valueOf(body.substr(lead), marks);
    v.channel = number;
    out.value.values.push_back(std::move(v));
    return out;
  }

  std::vector<std::string> chunks = splitAtBlanks(body);
  std::string number;
  bool echo = !chunks.empty() && echoLead(body, head, form, number) > 0;
  if (echo && (sep == " " || sep.empty())) {
    // Every word stands alone: head, number, value, in threes.
    if (chunks.size() % 3 != 0)
      return out;
    for (size_t i = 0; i < chunks.size(); i += 3) {
      if (chunks[i] != head || !isFullNumber(chunks[i + 1], form.prefix))
        return out;
      ReadValue v = valueOf(chunks[i + 2], marks);
      v.channel = chunks[i + 1];
      out.value.values.push_back(std::move(v));
    }
    out.fit = Fit::kFits;
    return out;
  }
  if (echo) {
    // Each item needs its own echo lead and a value after it: "REA,30100,5 REA,30101,6" under ","
    // gives 5 and 6.
    for (const std::string &item : chunks) {
      size_t lead = echoLead(item, head, form, number);
      if (lead == 0 || lead == item.size())
        return out;
      ReadValue v = valueOf(std::string_view(item).substr(lead), marks);
      v.channel = number;
      out.value.values.push_back(std::move(v));
    }
    out.fit = Fit::kFits;
    return out;
  }
  // Without echo nothing in the reply shows the separator: values of another separator
  // (or of none) read as fewer values just as well. The session confirms it first.
  out.fit = Fit::kDoubtful;
  for (const std::string &chunk : chunks)
    for (const std::string &w : replyWords(chunk, sep))
      out.value.values.push_back(valueOf(w, marks));
  return out;
}

Parsed<Shown> showReply(std::string_view reply, const ReplyForm &form) {
  Parsed<Shown> out;
  std::vector<std::string> w = replyWords(reply, form.separator);
  // The glued path takes only a lone word under an empty separator; more words go to the
  // word-by-word path below.
  if (form.separator.empty() && w.size() == 1) {
    // Glued: [SHO]<full number><letter>=<value>. Only one attribute reads so: a value that
    // holds another "<letter>=" may be several attributes run together.
    std::string_view word = w[0];
    // SHO is dropped only when a full number follows it. Example, prefix "3": "SHO30100N=T1" gives
    // channel 30100 with N = "T1", while a value "T1E=5" is refused.
    if (startsWith(word, "SHO") && gluedNumberAt(word.substr(3), form.prefix) > 0)
      word.remove_prefix(3);
    size_t n = gluedNumberAt(word, form.prefix);
    std::string_view rest = n > 0 ? word.substr(n) : std::string_view();
    if (rest.size() < 2 || rest[1] != '=' || kAttributeLetters.find(rest[0]) == std::string_view::npos)
      return out;
    std::string_view value = rest.substr(2);
    for (size_t i = 0; i + 1 < value.size(); ++i)
      if (value[i + 1] == '=' && kAttributeLetters.find(value[i]) != std::string_view::npos)
        return out;
    out.value.channel = std::string(word.substr(0, n));
    out.value.attributes[rest[0]] = std::string(value);
    out.fit = Fit::kFits;
    return out;
  }
  size_t first = w.size() >= 2 && w[0] == "SHO" && isFullNumber(w[1], form.prefix) ? 1 : 0;
  if (w.size() <= first || !isFullNumber(w[first], form.prefix))
    return out;
  out.value.channel = w[first];
  for (size_t i = first + 1; i < w.size(); ++i) {
    const std::string &a = w[i];
    if (a.size() < 2 || a[1] != '=' || kAttributeLetters.find(a[0]) == std::string_view::npos)
      return out;
    out.value.attributes[a[0]] = a.substr(2);
  }
  out.fit = Fit::kFits;
  return out;
}

Parsed<Described> describeReply(std::string_view reply, const ReplyForm &form) {
  Parsed<Described> out;
  std::vector<std::string> w = replyWords(reply, form.separator);
  size_t first = w.size() >= 2 && w[0] == "DES" && isFullNumber(w[1], form.prefix) ? 1 : 0;
  // w[first + 1][0] is in range as replyWords drops empty words. Example: "DES 30100 XRW E10 MA"
  // gives channel 30100, readable and writable, and words E10 and MA; "X" alone grants neither.
  if (w.size() < first + 2 || !isFullNumber(w[first], form.prefix) || w[first + 1][0] != 'X')
    return out;
  out.value.channel = w[first];
  for (char c : w[first + 1].substr(1)) {
    if (c != 'R' && c != 'W')
      return out;
    (c == 'R' ? out.value.readable : out.value.writable) = true;
  }
  out.value.words.assign(w.begin() + static_cast<long>(first) + 2, w.end());
  out.fit = Fit::kFits;
  return out;
}

Parsed<Listed> listReply(std::string_view reply, const ReplyForm &form) {
  Parsed<Listed> out;
  std::vector<std::string> w = replyWords(reply, form.separator);
  if (!w.empty() && w[0] == "LIS") {
    out.value.leadingLis = true;
    w.erase(w.begin());
  }
  // Both "LIS -" and a bare "-" read as an empty list; an empty reply fits too, with no names.
  if (w.size() == 1 && w[0] == "-") {
    out.value.leadingLis = false; // "LIS -": echo of an empty list
    out.fit = Fit::kFits;
    return out;
  }
  for (const std::string &name : w)
    if (!isNameWord(name))
      return out;
  out.value.names = std::move(w);
  out.fit = Fit::kFits;
  return out;
}

Parsed<AlarmList> alarmsReply(std::string_view reply, char letter, const ReplyForm &form) {
  Parsed<AlarmList> out;
  std::vector<std::string> w = replyWords(reply, form.separator);
  if (w.size() >= 2 && w[0] == "ALA" && w[1] == std::string(1, letter)) {
    w.erase(w.begin(), w.begin() + 2);
    out.value.echoDropped = true;
  }
  // T needs exactly one all-digit word; any other letter needs "-" or at least one entry, each a
  // name word under N and a full number otherwise.
  if (letter == 'T') {
    if (w.size() != 1 || !allDigits(w[0]))
      return out;
  } else if (w.size() == 1 && w[0] == "-") {
    w.clear();
  } else {
    if (w.empty())
      return out;
    for (const std::string &e : w)
      if (letter == 'N' ? !isNameWord(e) : !isFullNumber(e, form.prefix))
        return out;
  }
  out.value.entries = std::move(w);
  out.fit = Fit::kFits;
  return out;
}

Parsed<std::vector<Module>> modulesReply(std::string_view reply, const ReplyForm &form) {
  Parsed<std::vector<Module>> out;
  std::vector<std::string> w = replyWords(reply, form.separator);
  for (size_t at = 0; at < w.size();) {
    if (w[at] == "DHW")
      ++at; // the echo word before every item
    // Each item is four words: a slot of one or two digits, a type, the word "0" and a count of up
    // to three digits. Example: "DHW 03 Monitor 0 20" gives slot 3, type Monitor, 20 channels; an
    // empty reply fits as no modules.
    if (at + 4 > w.size() || !allDigits(w[at]) || w[at].size() > 2 || w[at + 2] != "0" || !allDigits(w[at + 3]) ||
        w[at + 3].size() > 3)
      return out;
    out.value.push_back(Module{std::atoi(w[at].c_str()), w[at + 1], std::atoi(w[at + 3].c_str())});
    at += 4;
  }
  out.fit = Fit::kFits;
  return out;
}

Parsed<int> reportReply(std::string_view reply, const ReplyForm &form) {
  Parsed<int> out;
  std::vector<std::string> w = replyWords(reply, form.separator);
  size_t first = w.size() == 3 && w[0] == "REP" && w[1] == "0" ? 2 : 0;
  if (w.size() != first + 1)
    return out;
  std::string_view n = w[first];
  std::string_view digits = n.substr(!n.empty() && n[0] == '-' ? 1 : 0);
  // Five digits and the range test keep the value within 16 bits: "REP 0 -12" gives -12, "40000"
  // is refused.
  if (!allDigits(digits) || digits.size() > 5)
    return out;
  long value = std::strtol(std::string(n).c_str(), nullptr, 10);
  if (value < -32768 || value > 32767)
    return out;
  out.value = static_cast<int>(value);
  out.fit = Fit::kFits;
  return out;
}

namespace {

std::optional<std::string> hexBytes(std::string_view hex) {
  if (hex == "00")
    return std::string();
  // One to six bytes, two hex digits each: "2C" gives "," and "3331" gives "31".
  if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 12)
    return std::nullopt;
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    char pair[3] = {hex[i], hex[i + 1], 0};
    if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1])))
      return std::nullopt;
    char byte = static_cast<char>(std::strtol(pair, nullptr, 16));
    if (byte == '\0')
      return std::nullopt;
    bytes += byte;
  }
  return bytes;
}

} // namespace

Parsed<ReplyForm> dconfigReply(std::string_view reply) {
  // The entries come in a fixed order, five to an item: ... CS CP | CT RS RP RE RC | RT FI
  // GA ... ("|" an item boundary, one blank; elsewhere the separator joins them).
  Parsed<ReplyForm> out;
  ReplyForm form;
  bool found = false;
  // Tries each "RP=" and each later "RE=", as the nearest RE= need not be the boundary, until the
  // hex value and the bytes after it agree.
  for (size_t rp = reply.find("RP="); rp != std::string_view::npos && !found; rp = reply.find("RP=", rp + 1)) {
    for (size_t re = reply.find("RE=", rp + 3); re != std::string_view::npos; re = reply.find("RE=", re + 1)) {
      std::string_view between = reply.substr(rp + 3, re - rp - 3);
      if (between == "00") {
        form.separator.clear();
        found = true;
        break;
      }
      // Between RP= and RE= stand n bytes in hex and then the same n bytes as separator, 3n
      // characters. Example: "RP=2C,RE=" gives "2C,", n = 1, separator ",".
      if (between.size() % 3 != 0 || between.empty())
        continue;
      size_t n = between.size() / 3;
      auto bytes = hexBytes(between.substr(0, 2 * n));
      if (bytes && *bytes == between.substr(2 * n)) {
        form.separator = *bytes;
        found = true;
        break;
      }
    }
  }
  size_t ct = reply.find(" CT=");
  // CP's value ends at the blank before CT, an item boundary, so no separator follows it; the last
  // "CP=" before the first " CT=" is used.
  size_t cp = ct == std::string_view::npos ? ct : reply.substr(0, ct).rfind("CP=");
  if (!found || cp == std::string_view::npos)
    return out;
  auto separators = hexBytes(reply.substr(cp + 3, ct - cp - 3));
  if (!separators || separators->empty())
    return out;
  form.commandSeparators = *separators;
  bool prefix = false;
  // The prefix is one or more bytes in hex ("FI=3331" for "31"), then the separator and GA.
  for (size_t fi = reply.find("FI="); fi != std::string_view::npos && !prefix; fi = reply.find("FI=", fi + 1)) {
    for (size_t ga = reply.find("GA=", fi + 3); ga != std::string_view::npos && !prefix; ga = reply.find("GA=", ga + 1)) {
      // GA= must leave room for the value and the separator before it. Example, separator ",":
      // "FI=3331,GA=" gives prefix "31".
      if (ga < fi + 3 + form.separator.size())
        continue;
      size_t end = ga - form.separator.size();
      auto bytes = hexBytes(reply.substr(fi + 3, end - fi - 3));
      if (bytes && reply.substr(end, form.separator.size()) == form.separator) {
        form.prefix = *bytes;
        prefix = true;
      }
    }
  }
  if (!prefix)
    return out;
  out.value = std::move(form);
  out.fit = Fit::kFits;
  return out;
}

Parsed<std::string> configReply(std::string_view reply, std::string_view category) {
  Parsed<std::string> out;
  std::string key = std::string(category) + "=";
  reply = trimBlanks(reply);
  // The last "<category>=" is used, and everything after it must be its hex value; text before it
  // must be empty or begin with "DCO".
  size_t at = reply.rfind(key);
  if (at == std::string_view::npos)
    return out;
  std::string_view lead = reply.substr(0, at);
  auto bytes = hexBytes(reply.substr(at + key.size()));
  if ((!lead.empty() && !startsWith(lead, "DCO")) || !bytes)
    return out;
  out.value = std::move(*bytes);
  out.fit = Fit::kFits;
  return out;
}

} // namespace qvl::client
