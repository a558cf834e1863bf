/*
 * Turns the two command-line spellings of a byte string into bytes. unescapeText copies characters
 * as bytes and expands backslash escapes, while parseHex pairs hex digits and skips separators.
 * Both return nullopt on any malformed input, never a partial result.
 */
#include "tools/qvldebug/arguments.h"

namespace qvl::tools {

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}
} // namespace

std::optional<std::vector<uint8_t>> unescapeText(const std::string &text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(static_cast<uint8_t>(text[i]));
      continue;
    }
    // A backslash at the very end of the text is rejected.
    if (++i >= text.size())
      return std::nullopt;
    switch (text[i]) {
    case 'r': out.push_back('\r'); break;
    case 'n': out.push_back('\n'); break;
    case 't': out.push_back('\t'); break;
    case '0': out.push_back(0); break;
    case '\\': out.push_back('\\'); break;
    case '"': out.push_back('"'); break;
    case 'x': {
      // \x needs exactly two hex digits: "\x41" gives 0x41 and skips both digits, while "\x4" or
      // "\x4g" fails.
      int hi = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0)
        return std::nullopt;
      out.push_back(static_cast<uint8_t>(hi << 4 | lo));
      i += 2;
      break;
    }
    default: return std::nullopt;
    }
  }
  return out;
}

std::optional<std::vector<uint8_t>> parseHex(const std::string &text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    // Separators may fall only between whole pairs: "01 02" gives two bytes, while "0 1" fails at
    // the blank. A tab counts as a separator too.
    if (c == ' ' || c == ':' || c == ',' || c == '\t') {
      if (high >= 0)
        return std::nullopt; // a lone digit before a separator
      continue;
    }
    int v = hexValue(c);
    if (v < 0)
      return std::nullopt;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0)
    return std::nullopt;
  return out;
}

} // namespace qvl::tools
