/*
 * Splits device replies into words at blanks and at the reply-part separator, and builds every
 * other reader on that split. The readers cover DCONFIG hex entries, SHOW attributes, the values
 * of a single or range READ, and lists of names or channel numbers. SHOW and READ replies lose
 * their echo words ("SHO", or "REA" with the number) when those stand in front.
 */
#include "services/mqtt/device_replies.h"

#include <algorithm>
#include <cctype>

namespace qvl::mqtt {

namespace {

bool allDigits(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Letters, digits and underscores only, so "-" is not a name.
bool isNameWord(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

} // namespace

std::optional<std::string> configBytes(std::string_view reply, std::string_view key) {
  std::string entry = std::string(key) + "=";
  size_t at = reply.find(entry);
  if (at == std::string_view::npos)
    return std::nullopt;
  // An entry that is present but followed by no hex pair gives an empty string, which is not the
  // same as none.
  std::string bytes;
  // i + 1 < size keeps both digits of a pair inside the reply; a trailing odd digit is ignored,
  // and so is anything after the first non-hex character.
  for (size_t i = at + entry.size(); i + 1 < reply.size(); i += 2) {
    int high = hexDigit(reply[i]), low = hexDigit(reply[i + 1]);
    if (high < 0 || low < 0)
      break;
    // "00" writes the empty text.
    char byte = static_cast<char>(high * 16 + low);
    if (byte == '\0')
      break;
    bytes += byte;
  }
  return bytes;
}

std::string separatorFrom(std::string_view reply) { return configBytes(reply, "RP").value_or(" "); }

std::vector<std::string> replyWords(std::string_view reply, std::string_view separator) {
  std::vector<std::string> words;
  std::string word;
  size_t i = 0;
  while (i < reply.size()) {
    // An empty or blank separator is left to the blank branch. Any other separator splits in
    // addition to blanks, so with "," the reply "1,2 3" gives 1, 2 and 3. Empty words between
    // adjacent separators are dropped.
    if (!separator.empty() && separator != " " && reply.substr(i, separator.size()) == separator) {
      if (!word.empty())
        words.push_back(std::move(word));
      word.clear();
      i += separator.size();
    } else if (reply[i] == ' ') {
      if (!word.empty())
        words.push_back(std::move(word));
      word.clear();
      ++i;
    } else {
      word += reply[i++];
    }
  }
  if (!word.empty())
    words.push_back(std::move(word));
  return words;
}

bool parseShow(std::string_view reply, std::string_view separator, ShownChannel &out) {
  std::vector<std::string> words = replyWords(reply, separator);
  // A leading "SHO" is taken as echo, so the next word must be the all-digit channel number, or
  // the reply is not a SHOW.
  size_t first = !words.empty() && words[0] == "SHO" ? 1 : 0;
  if (words.size() <= first || !allDigits(words[first]))
    return false;
  out = ShownChannel{};
  out.full = words[first];
  for (size_t i = first + 1; i < words.size(); ++i) {
    const std::string &w = words[i];
    // Words that are not a letter followed by '=' are skipped. An attribute given twice keeps its
    // last value.
    if (w.size() < 2 || w[1] != '=')
      continue;
    std::string value = w.substr(2);
    switch (w[0]) {
    // A name with other characters is stored empty, as if the channel had none.
    case 'N': out.name = isNameWord(value) ? value : ""; break;
    case 'U': out.unit = value; break;
    // Only "E=0" disables. A reply without E keeps the default, enabled.
    case 'E': out.enabled = value != "0"; break;
    case 'M': out.monitor = value == "Z"; break;
    default: break;
    }
  }
  return true;
}

std::string valueOf(std::string_view reply, std::string_view separator, std::string_view full) {
  std::vector<std::string> words = replyWords(reply, separator);
  // Echo is recognised by "REA" first and the asked number second. The value is then cut from the
  // raw reply instead of joined from words, so blanks inside it survive.
  if (words.size() >= 3 && words[0] == "REA" && words[1] == full) {
    // Echo: "REA <full> <value>"; a value may itself hold blanks.
    size_t at = reply.find(full);
    std::string_view rest = reply.substr(at + full.size());
    size_t skip = 0;
    // Exactly one separator or blank after the number is skipped: "REA 0101 12.5 C" gives "12.5
    // C".
    if (rest.substr(0, separator.size()) == separator && !separator.empty())
      skip = separator.size();
    else if (!rest.empty() && rest[0] == ' ')
      skip = 1;
    return std::string(rest.substr(skip));
  }
  std::string_view text = reply;
  // Without echo only outer blanks are trimmed.
  while (!text.empty() && text.front() == ' ')
    text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ')
    text.remove_suffix(1);
  return std::string(text);
}

std::vector<std::string> rangeValues(std::string_view reply, std::string_view separator) {
  std::vector<std::string> words = replyWords(reply, separator);
  // Echo is assumed only when every triple is "REA", digits, value. For example "REA 1 5 REA 2 7"
  // gives 5 and 7; any other shape returns all the words as values.
  bool echo = !words.empty() && words.size() % 3 == 0;
  for (size_t i = 0; echo && i < words.size(); i += 3)
    echo = words[i] == "REA" && allDigits(words[i + 1]);
  if (!echo)
    return words;
  std::vector<std::string> values;
  for (size_t i = 2; i < words.size(); i += 3)
    values.push_back(words[i]);
  return values;
}

std::vector<std::string> listedNames(std::string_view reply, std::string_view separator) {
  std::vector<std::string> names;
  for (std::string &w : replyWords(reply, separator))
    if (isNameWord(w))
      names.push_back(std::move(w));
  return names;
}

std::vector<std::string> channelNumbers(std::string_view reply, std::string_view separator) {
  std::vector<std::string> numbers;
  for (std::string &w : replyWords(reply, separator))
    if (allDigits(w))
      numbers.push_back(std::move(w));
  return numbers;
}

} // namespace qvl::mqtt
