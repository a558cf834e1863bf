/*
 * Turns raw device reply text into typed values, and checks words that clients want placed on a
 * command line. Each parser splits the reply on spaces with words and may strip a leading echo
 * word, which sameWord compares without regard to case. It then checks each word's shape and
 * returns nullopt at the first mismatch, so a caller never gets a partly read reply. The channel
 * and value checks share isNameChar (letters, digits, underscore).
 */
#include "services/web/replies.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

namespace qvl::web {
namespace {

// Splits on single spaces only, so leading, trailing or repeated spaces give no empty words: "  03
// Monitor " gives "03" and "Monitor". Tabs stay inside words. The views point into text, so text
// must outlive them.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ')
      ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ')
      ++i;
    if (i > start)
      out.push_back(text.substr(start, i - start));
  }
  return out;
}

bool isDigits(std::string_view w) {
  if (w.empty())
    return false;
  for (char c : w)
    if (c < '0' || c > '9')
      return false;
  return true;
}

bool sameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Drops the echo word a device with option E on puts in front.
std::vector<std::string_view> withoutEcho(std::string_view reply, std::string_view echo) {
  auto w = words(reply);
  if (!w.empty() && sameWord(w[0], echo))
    w.erase(w.begin());
  return w;
}

int toInt(std::string_view w) {
  int v = 0;
  std::from_chars(w.data(), w.data() + w.size(), v);
  return v;
}

bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

} // namespace

// A DHW word is dropped wherever it stands. The remaining words must come in groups of four: a
// slot of one or two digits, a type, a literal "0", and a channel count of up to three digits. "03
// Monitor 0 20" gives slot 3, type Monitor, 20 channels. An empty reply gives an empty list, not
// nullopt.
std::optional<std::vector<Slot>> parseSlots(std::string_view reply) {
  std::vector<std::string_view> w;
  for (auto word : words(reply))
    if (!sameWord(word, "DHW"))
      w.push_back(word);
  if (w.size() % 4 != 0)
    return std::nullopt;
  std::vector<Slot> slots;
  for (size_t i = 0; i < w.size(); i += 4) {
    if (!isDigits(w[i]) || w[i].size() > 2 || w[i + 2] != "0" || !isDigits(w[i + 3]) || w[i + 3].size() > 3)
      return std::nullopt;
    slots.push_back({toInt(w[i]), std::string(w[i + 1]), toInt(w[i + 3])});
  }
  return slots;
}

std::optional<ShownChannel> parseShow(std::string_view reply) {
  auto w = withoutEcho(reply, "SHO");
  if (w.empty() || !isDigits(w[0]))
    return std::nullopt;
  ShownChannel shown{std::string(w[0]), {}};
  for (size_t i = 1; i < w.size(); ++i) {
    // Each attribute is one upper-case letter, "=" and a value that may be empty ("U=" stores "").
    // A repeated letter keeps its last value.
    if (w[i].size() < 2 || w[i][1] != '=' || !std::isupper(static_cast<unsigned char>(w[i][0])))
      return std::nullopt;
    shown.attributes[w[i][0]] = std::string(w[i].substr(2));
  }
  return shown;
}

std::optional<Access> parseDescribe(std::string_view reply) {
  auto w = withoutEcho(reply, "DES");
  if (w.size() < 2 || !isDigits(w[0]) || w[1].empty() || w[1][0] != 'X')
    return std::nullopt;
  Access a;
  // Only the letters after the leading X count, in any order: "XR" is read-only, "XW" write-only,
  // and other letters are ignored.
  for (char c : w[1].substr(1)) {
    a.readable |= c == 'R';
    a.writable |= c == 'W';
  }
  return a;
}

std::optional<ReadValue> parseAlarmRead(std::string_view reply) {
  auto w = words(reply);
  if (w.size() == 3 && sameWord(w[0], "ARE") && isDigits(w[1])) // the echo form "ARE 30100 value"
    w.erase(w.begin(), w.begin() + 2);
  ReadValue v;
  if (w.empty()) // a channel without a value yet (an output never written) reads as nothing
    return v;
  if (w.size() != 1)
    return std::nullopt;
  std::string_view text = w[0];
  // Marks run to the end: each is "/" or "\" and a name or full number.
  size_t cut = text.size();
  // Scans right to left, passing over name characters until a "/" or "\" closes a mark whose name
  // runs up to the previous cut. For "12.5/HOT\LOW" it finds LOW (low), then HOT (high), inserting
  // each at the front to keep text order. It stops at "." with cut 4, so the text is "12.5".
  for (size_t i = text.size(); i-- > 0;) {
    char c = text[i];
    if (c == '/' || c == '\\') {
      std::string_view name = text.substr(i + 1, cut - i - 1);
      bool ok = !name.empty();
      for (char n : name)
        ok = ok && isNameChar(n);
      // An empty or malformed mark name ends the scan, so "5//" keeps all three characters as its
      // text and gets no number.
      if (!ok)
        break;
      v.alarms.insert(v.alarms.begin(), AlarmMark{std::string(name), c == '/'});
      cut = i;
    } else if (!isNameChar(c)) {
      break;
    }
  }
  if (cut == 0) { // nothing but marks: no value at all
    v.alarms.clear();
    cut = text.size();
  }
  v.text = std::string(text.substr(0, cut));
  const char *begin = v.text.c_str();
  char *end = nullptr;
  // strtod must consume the whole text before a number is set: "12.5" gives 12.5, while "12.5V"
  // gives none.
  double d = std::strtod(begin, &end);
  if (end != begin && *end == '\0')
    v.number = d;
  return v;
}

std::optional<std::vector<std::string>> parseAlarmList(std::string_view reply) {
  auto w = words(reply);
  // Drops the "ALA" echo and the one-character list letter after it. After that, a lone "-" is the
  // empty list, and no words at all is refused.
  if (w.size() >= 2 && sameWord(w[0], "ALA") && w[1].size() == 1)
    w.erase(w.begin(), w.begin() + 2);
  if (w.size() == 1 && w[0] == "-")
    return std::vector<std::string>{};
  if (w.empty())
    return std::nullopt;
  std::vector<std::string> out;
  for (auto e : w) {
    for (char c : e)
      if (!isNameChar(c))
        return std::nullopt;
    out.emplace_back(e);
  }
  return out;
}

std::optional<char> parsePrefixByte(std::string_view reply) {
  for (auto word : withoutEcho(reply, "DCO")) {
    // The first word that is exactly "FI=" (in any case) plus two hex digits wins, so "FI=33"
    // gives byte 0x33. "FI=3" and "FI=3G" are passed over.
    if (word.size() == 5 && sameWord(word.substr(0, 3), "FI=")) {
      unsigned v = 0;
      auto [p, ec] = std::from_chars(word.data() + 3, word.data() + 5, v, 16);
      if (ec == std::errc() && p == word.data() + 5)
        return static_cast<char>(v);
    }
  }
  return std::nullopt;
}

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
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view word = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // The size check comes before the duplicate check, so once max distinct words are held, any
    // further word refuses the list, even a repeat. An empty text, an empty item from ",," and a
    // trailing comma all fail isChannelWord.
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
