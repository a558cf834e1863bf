/*
 * Parses qvlsim scripts line by line into one InstrumentScript per port line, attaching each later
 * modbus, reply, silent or garbage line to the most recent port. words splits a line into tokens,
 * reading the escapes in quoted texts, and number checks bounded decimal fields. parseScript stops
 * at the first bad line and puts its number in the message.
 */
#include "tools/qvlsim/script.h"

#include <cctype>
#include <cstdlib>

namespace qvl::sim {

namespace {

// Splits a line into words; quoted texts become one word with their escapes read.
bool words(std::string_view line, std::vector<std::string> &out, std::string &error) {
  size_t i = 0;
  while (i < line.size()) {
    if (std::isspace(static_cast<unsigned char>(line[i]))) {
      ++i;
      continue;
    }
    // A # outside quotes ends the line; inside quotes it is an ordinary character.
    if (line[i] == '#')
      break;
    std::string word;
    if (line[i] != '"') {
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])))
        word += line[i++];
      out.push_back(word);
      continue;
    }
    ++i;
    bool closed = false;
    while (i < line.size()) {
      char ch = line[i++];
      if (ch == '"') {
        closed = true;
        break;
      }
      // A backslash that ends the line is kept as itself, and the quote then fails as unclosed.
      if (ch != '\\' || i >= line.size()) {
        word += ch;
        continue;
      }
      char e = line[i++];
      switch (e) {
      case 'r': word += '\r'; break;
      case 'n': word += '\n'; break;
      case 't': word += '\t'; break;
      case 'x': {
        // Exactly two hex digits must follow, so "\x4" or "\xg1" is an error.
        std::string hex(line.substr(i, 2));
        if (hex.size() != 2 || !std::isxdigit(static_cast<unsigned char>(hex[0])) ||
            !std::isxdigit(static_cast<unsigned char>(hex[1]))) {
          error = "bad \\x escape";
          return false;
        }
        word += static_cast<char>(std::strtol(hex.c_str(), nullptr, 16));
        i += 2;
        break;
      }
      default: word += e; break;
      }
    }
    if (!closed) {
      error = "unclosed quote";
      return false;
    }
    out.push_back(word);
  }
  return true;
}

bool number(const std::string &word, uint32_t max, uint32_t &value) {
  // At most nine digits keeps strtoul within uint32_t range (999999999 is below 2^32), so only max
  // needs checking.
  if (word.empty() || word.size() > 9 || word.find_first_not_of("0123456789") != std::string::npos)
    return false;
  value = static_cast<uint32_t>(std::strtoul(word.c_str(), nullptr, 10));
  return value <= max;
}

} // namespace

bool parseScript(std::string_view text, std::vector<InstrumentScript> &out, std::string &error) {
  int lineNo = 0;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // A last line without a newline is still read.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    ++lineNo;
    std::vector<std::string> w;
    std::string why;
    auto fail = [&](const std::string &reason) {
      error = "line " + std::to_string(lineNo) + ": " + reason;
      return false;
    };
    if (!words(line, w, why))
      return fail(why);
    if (w.empty())
      continue;
    uint32_t n = 0;
    if (w[0] == "port") {
      if (w.size() != 2 || !number(w[1], 255, n) || n == 0)
        return fail("port wants a COM number 1 to 255");
      // Each COM number may appear only once.
      for (const InstrumentScript &s : out)
        if (s.port == static_cast<int>(n))
          return fail("COM" + w[1] + " given twice");
      out.push_back(InstrumentScript{});
      out.back().port = static_cast<int>(n);
      continue;
    }
    if (out.empty())
      return fail("a rule before any port");
    InstrumentScript &inst = out.back();
    if (w[0] == "modbus") {
      if (w.size() < 2 || !number(w[1], 247, n) || n == 0)
        return fail("modbus wants a unit 1 to 247");
      inst.modbus = true;
      inst.unit = static_cast<int>(n);
      for (size_t i = 2; i < w.size(); ++i) {
        if (!number(w[i], 65535, n))
          return fail("register values are 0 to 65535");
        inst.registers.push_back(static_cast<uint16_t>(n));
      }
      continue;
    }
    Rule rule;
    if (w[0] == "reply" && w.size() >= 3) {
      rule.kind = Rule::Reply;
      rule.reply = w[2];
      // Options come in name-value pairs after the match and the reply; an odd count is caught
      // after the loop.
      for (size_t i = 3; i + 1 < w.size(); i += 2) {
        if (!number(w[i + 1], 600000, n))
          return fail("bad number after " + w[i]);
        if (w[i] == "delay")
          rule.delay = n;
        else if (w[i] == "pieces" && n >= 1)
          rule.pieces = n;
        else if (w[i] == "gap")
          rule.gap = n;
        else
          return fail("unknown option " + w[i]);
      }
      if ((w.size() - 3) % 2 != 0)
        return fail("an option without its value");
    } else if (w[0] == "silent" && w.size() == 2) {
      rule.kind = Rule::Silent;
    } else if (w[0] == "garbage" && w.size() == 3 && number(w[2], 4096, n)) {
      rule.kind = Rule::Garbage;
      rule.garbage = n;
    } else {
      return fail("unknown or incomplete rule: " + w[0]);
    }
    // The match is always the second word, for all three rule kinds.
    rule.match = w[1];
    if (rule.match.empty())
      return fail("empty match");
    inst.rules.push_back(rule);
  }
  return true;
}

} // namespace qvl::sim
