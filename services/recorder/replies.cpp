#include "services/recorder/replies.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace qvl::rec {

namespace {

bool startsWithNoCase(std::string_view text, std::string_view head) {
  if (text.size() < head.size())
    return false;
  for (size_t i = 0; i < head.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(text[i])) != head[i])
      return false;
  return true;
}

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

} // namespace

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
  bool rp = false;
  ReplyForm plain; // the entries themselves are written with the separator in force
  plain.separator = form.separator;
  // Entries are "XX=value"; the separator may itself have split nothing useful, so read
  // them from blanks and the present separator alike.
  for (const std::string &word : replyWords(reply, plain)) {
    if (startsWithNoCase(word, "RP=")) {
      auto bytes = hexBytes(std::string_view(word).substr(3));
      if (!bytes)
        return false;
      form.separator = *bytes;
      rp = true;
    } else if (startsWithNoCase(word, "FI=")) {
      auto bytes = hexBytes(std::string_view(word).substr(3));
      if (!bytes)
        return false;
      form.prefix = *bytes;
    }
  }
  return rp;
}

bool parseOptionsReply(std::string_view reply, ReplyForm &form) {
  for (const std::string &word : replyWords(reply, form)) {
    if (word == "E=1" || word == "E=0") {
      form.echo = word == "E=1";
      return true;
    }
  }
  return false;
}

std::optional<int> errorReply(std::string_view reply, const ReplyForm &form) {
  auto words = replyWords(reply, form);
  if (words.size() != 2 || words[0] != "ERROR")
    return std::nullopt;
  int code = 0;
  auto [end, ec] = std::from_chars(words[1].data(), words[1].data() + words[1].size(), code);
  if (ec != std::errc() || end != words[1].data() + words[1].size())
    return std::nullopt;
  return code;
}

ReadReply parseReadReply(std::string_view reply, const ReplyForm &form, std::string_view command, bool oneChannel) {
  ReadReply out;
  if (auto code = errorReply(reply, form)) {
    out.errorCode = code;
    return out;
  }
  auto words = replyWords(reply, form);
  if (words.size() >= 2 && words[words.size() - 1] == "failed" && words[words.size() - 2] == command) {
    out.failed = true;
    words.resize(words.size() - 2);
  }
  if (oneChannel && !out.failed) {
    // One value: the whole reply, or with echo what follows the command and number.
    if (!form.echo) {
      out.values.emplace_back(reply);
      return out;
    }
    std::string head = command == "AREAD" ? "ARE" : "REA";
    if (words.size() < 3 || words[0] != head) {
      out.understood = false;
      return out;
    }
    out.numbers.push_back(words[1]);
    std::string value = words[2];
    for (size_t i = 3; i < words.size(); ++i)
      value += " " + words[i];
    out.values.push_back(value);
    return out;
  }
  if (form.echo) {
    std::string head = command == "AREAD" ? "ARE" : "REA";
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
    out.values = std::move(words);
  }
  return out;
}

std::optional<ShowReply> parseShowReply(std::string_view reply, const ReplyForm &form) {
  auto words = replyWords(reply, form);
  if (words.empty())
    return std::nullopt;
  size_t first = words[0] == "SHO" ? 1 : 0;
  if (first >= words.size())
    return std::nullopt;
  ShowReply out;
  out.number = words[first];
  for (char c : out.number)
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return std::nullopt;
  if (out.number.size() < 4)
    return std::nullopt;
  for (size_t i = first + 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w.size() < 2 || w[1] != '=')
      return std::nullopt;
    std::string_view value = w.substr(2);
    switch (w[0]) {
    case 'N': out.name = value; break;
    case 'U': out.unit = value; break;
    case 'E': out.enabled = value != "0"; break;
    default: break;
    }
  }
  return out;
}

SampleValue splitValue(std::string_view text) {
  SampleValue out;
  // Alarm marks from the end: "/" or "\" followed by a monitor channel's name or number.
  size_t end = text.size();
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
