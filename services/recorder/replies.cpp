/*
 * Takes device reply texts apart according to a ReplyForm. parseConfigReply and parseOptionsReply
 * fill the form from DCONFIG and DOPTIONS replies. parseReadReply first checks for "ERROR <code>",
 * then for a trailing "<command> failed", then reads the echo words and separator from the reply
 * itself, and finally splits the values by position or by words. splitValue turns one value text
 * into a number or a text, with its alarm marks taken off.
 */
#include "services/recorder/replies.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace qvl::rec {

namespace {

// "00" stands for no bytes. Otherwise each pair of hex digits becomes one byte, and an odd length
// or a non-hex pair gives nullopt.
std::optional<std::string> hexBytes(std::string_view hex) {
  if (hex == "00")
    return std::string();
  if (hex.size() % 2 != 0)
    return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int v = 0;
    auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    if (ec != std::errc() || end != hex.data() + i + 2)
      return std::nullopt;
    out += static_cast<char>(v);
  }
  return out;
}

bool isMarkName(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Drops the separator (or, when the separator is not a blank, a blank) at the front.
void skipSeparator(std::string_view &s, const ReplyForm &form) {
  if (!form.separator.empty() && s.substr(0, form.separator.size()) == form.separator)
    s.remove_prefix(form.separator.size());
  else if (!s.empty() && s[0] == ' ')
    s.remove_prefix(1);
}

// Takes "<word><separator>" from the front when the reply begins with word.
bool takeWord(std::string_view &s, std::string_view word, const ReplyForm &form) {
  if (s.substr(0, word.size()) != word)
    return false;
  s.remove_prefix(word.size());
  skipSeparator(s, form);
  return true;
}

// Takes a full channel number (the prefix and four digits) from the front.
std::optional<std::string> takeNumber(std::string_view &s, const ReplyForm &form) {
  // With prefix "3" the length is 5, so "30100" is taken. A digit right after those five rejects a
  // longer number such as "301001". The prefix's digits are only checked to be digits, not
  // compared with the prefix.
  size_t length = form.prefix.size() + 4;
  if (s.size() < length)
    return std::nullopt;
  for (size_t i = 0; i < length; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i])))
      return std::nullopt;
  if (length < s.size() && std::isdigit(static_cast<unsigned char>(s[length])))
    return std::nullopt;
  std::string number(s.substr(0, length));
  s.remove_prefix(length);
  skipSeparator(s, form);
  return number;
}

} // namespace

// A separator that holds characters which may appear in numbers, signs, alarm marks or names could
// not be told apart from value text.
bool ReplyForm::rangesSplittable() const {
  if (separator.empty())
    return false;
  for (char c : separator)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-' || c == '/' ||
        c == '\\' || c == '_')
      return false;
  return true;
}

std::vector<std::string> replyWords(std::string_view reply, const ReplyForm &form) {
  std::vector<std::string> words;
  std::string current;
  size_t i = 0;
  auto flush = [&] {
    if (!current.empty())
      words.push_back(std::move(current));
    current.clear();
  };
  // A blank separator is already covered by splitting at blanks, and an empty one would match at
  // every position, so neither is split at; with "," the text "REA,30100,1 REA,30101,2" gives six
  // words.
  bool splitAtSeparator = form.separator != " " && !form.separator.empty();
  while (i < reply.size()) {
    if (reply[i] == ' ') {
      flush();
      ++i;
    } else if (splitAtSeparator && reply.compare(i, form.separator.size(), form.separator) == 0) {
      flush();
      i += form.separator.size();
    } else {
      current += reply[i++];
    }
  }
  flush();
  return words;
}

bool parseConfigReply(std::string_view reply, ReplyForm &form) {
  // One entry, so whatever follows "RP=" or "FI=" is its value, whatever the separator.
  for (std::string_view key : {"RP=", "FI="}) {
    // rfind takes the last "RP=", so a leading "DCO " echo does not matter. RP is tried first, and
    // the first key found decides the result.
    size_t at = reply.rfind(key);
    if (at == std::string_view::npos)
      continue;
    auto bytes = hexBytes(reply.substr(at + 3));
    if (!bytes)
      return false;
    (key == "RP=" ? form.separator : form.prefix) = *bytes;
    return true;
  }
  return false;
}

bool parseOptionsReply(std::string_view reply, ReplyForm &form) {
  size_t at = reply.find("E=");
  // Only "E=0" or "E=1" sets echo; any other character after "E=" leaves the form untouched and
  // returns false.
  if (at == std::string_view::npos || at + 2 >= reply.size() || (reply[at + 2] != '0' && reply[at + 2] != '1'))
    return false;
  form.echo = reply[at + 2] == '1';
  return true;
}

std::optional<int> errorReply(std::string_view reply, const ReplyForm &) {
  std::string_view s = reply;
  if (s.substr(0, 5) != "ERROR")
    return std::nullopt;
  s.remove_prefix(5);
  // Skips whatever separator follows "ERROR" ("ERROR: 12" and "ERROR,12" both give 12) but keeps a
  // minus sign. At most six characters may remain, so "-12345" fits.
  while (!s.empty() && !std::isalnum(static_cast<unsigned char>(s[0])) && s[0] != '-')
    s.remove_prefix(1);
  if (s.empty() || s.size() > 6)
    return std::nullopt;
  int code = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), code);
  if (ec != std::errc() || end != s.data() + s.size())
    return std::nullopt;
  return code;
}

// The separator an echoed reply shows between its first two words ("ARE,30100,1" gives
// ","), so that echo and separator are read from the reply itself: another client may
// change either at any time.
std::optional<std::string> echoSeparator(std::string_view reply, std::string_view head) {
  // "ARE30100" gives an empty separator. "AREAD ..." gives nullopt, because a letter comes before
  // any digit, and so does a reply with no digit at all.
  if (reply.substr(0, head.size()) != head)
    return std::nullopt;
  size_t k = head.size();
  while (k < reply.size() && !std::isdigit(static_cast<unsigned char>(reply[k]))) {
    if (std::isalpha(static_cast<unsigned char>(reply[k])))
      return std::nullopt;
    ++k;
  }
  if (k >= reply.size())
    return std::nullopt;
  return std::string(reply.substr(head.size(), k - head.size()));
}

// Where "<command><separator>failed" ends the reply, whatever the separator; npos if not.
size_t failureAt(std::string_view reply, std::string_view command) {
  // For "REA 30100 1 READ failed" with command "READ", k steps back over the blank before
  // "failed", finds "READ" ending there, and returns its start, so the body becomes "REA 30100 1
  // ".
  constexpr std::string_view kFailed = "failed";
  if (reply.size() < command.size() + kFailed.size() || reply.substr(reply.size() - kFailed.size()) != kFailed)
    return std::string_view::npos;
  size_t k = reply.size() - kFailed.size();
  while (k > 0 && !std::isalnum(static_cast<unsigned char>(reply[k - 1])))
    --k;
  if (k < command.size() || reply.substr(k - command.size(), command.size()) != command)
    return std::string_view::npos;
  size_t at = k - command.size();
  // The command word stands at the start or after a separator, not inside a value.
  if (at > 0 && std::isalnum(static_cast<unsigned char>(reply[at - 1])))
    return std::string_view::npos;
  return at;
}

ReadReply parseReadReply(std::string_view reply, const ReplyForm &form, std::string_view command, bool oneChannel) {
  ReadReply out;
  if (auto code = errorReply(reply, form)) {
    out.errorCode = code;
    return out;
  }
  std::string_view body = reply;
  if (size_t at = failureAt(reply, command); at != std::string_view::npos) {
    out.failed = true;
    body = reply.substr(0, at);
  }
  std::string head = command == "AREAD" ? "ARE" : "REA";
  // The local copy f takes the separator and echo seen in this reply without changing the caller's
  // form.
  ReplyForm f = form;
  auto separator = echoSeparator(body, head);
  if (separator) {
    f.separator = *separator;
    f.echo = true;
  }
  if (oneChannel) {
    // One value: the whole reply, after the echo words; read by position, since an
    // empty separator glues the words together.
    std::string_view s = body;
    if (out.failed) {
      // A failed one-channel read is understood only if nothing but blanks and separator
      // characters came before the failure.
      out.understood = s.find_first_not_of(" " + f.separator) == std::string_view::npos;
      return out;
    }
    if (separator) {
      s.remove_prefix(head.size() + separator->size());
      // The number's length comes from form.prefix, the same rule takeNumber uses.
      size_t length = form.prefix.size() + 4;
      if (s.size() < length) {
        out.understood = false;
        return out;
      }
      out.numbers.emplace_back(s.substr(0, length));
      s.remove_prefix(length);
      if (s.substr(0, separator->size()) != *separator) {
        out.understood = false;
        return out;
      }
      s.remove_prefix(separator->size());
    }
    out.values.emplace_back(s);
    return out;
  }
  auto words = replyWords(body, f);
  if (f.echo) {
    // With echo, words come in triples of head, number and value, so any remainder means the reply
    // is not a read reply.
    if (words.size() % 3 != 0) {
      out.understood = false;
      return out;
    }
    for (size_t i = 0; i < words.size(); i += 3) {
      if (words[i] != head) {
        out.understood = false;
        return out;
      }
      out.numbers.push_back(words[i + 1]);
      out.values.push_back(words[i + 2]);
    }
  } else {
    // Without echo, every word is a value, in channel order.
    out.values = std::move(words);
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> parseShowReply(std::string_view reply, const ReplyForm &form,
                                                                  char attribute) {
  std::string_view s = reply;
  // The "SHO" echo word is optional; with prefix "3", "SHO 30100 N=Temp1" gives ("30100",
  // "Temp1").
  takeWord(s, "SHO", form);
  auto number = takeNumber(s, form);
  if (!number || s.size() < 2 || s[0] != attribute || s[1] != '=')
    return std::nullopt;
  return std::make_pair(*number, std::string(s.substr(2)));
}

SampleValue splitValue(std::string_view text) {
  SampleValue out;
  // Alarm marks from the end: "/" or "\" followed by a monitor channel's name or number.
  size_t end = text.size();
  // Trace of "12.5/High\Low": "Low" follows a backslash, so end moves to 9; "High" follows a
  // slash, so end moves to 4; before "5" stands ".", so the loop stops. The alarm is "/High\Low"
  // and the body is "12.5".
  while (end > 0) {
    size_t i = end;
    while (i > 0 && isMarkName(text[i - 1]))
      --i;
    if (i == end || i == 0 || (text[i - 1] != '/' && text[i - 1] != '\\'))
      break;
    end = i - 1;
  }
  out.alarm = std::string(text.substr(end));
  std::string_view body = text.substr(0, end);
  if (!body.empty()) {
    std::string copy(body);
    char *stop = nullptr;
    double v = std::strtod(copy.c_str(), &stop);
    bool whole = stop == copy.c_str() + copy.size();
    // Rejects hex forms ("0x1A"), infinity and NaN, and a leading blank: strtod would skip that
    // blank, but the first-character test does not.
    bool plainNumber = whole && std::isfinite(v) && copy.find_first_of("xX") == std::string::npos &&
                       (std::isdigit(static_cast<unsigned char>(copy[0])) || copy[0] == '+' || copy[0] == '-' ||
                        copy[0] == '.');
    if (plainNumber) {
      out.number = v;
      return out;
    }
  }
  if (body.empty() && !out.alarm.empty()) {
    // A value text that is nothing but a mark-like word is a text value.
    out.text = out.alarm;
    out.alarm.clear();
    return out;
  }
  out.text = std::string(body);
  return out;
}

} // namespace qvl::rec
