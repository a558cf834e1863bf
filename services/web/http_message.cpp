/*
 * Helpers behind HttpRequest and HttpResponse: lookups over ordered header and parameter lists,
 * percent-decoding, query splitting and a check for control bytes. The server uses percentDecode
 * and parseQuery to turn a request target into a path and parameters, and hasControl to refuse
 * targets whose raw or decoded text holds control bytes.
 */
#include "services/web/http_message.h"

#include <strings.h>

namespace qvl::web {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

} // namespace

bool HttpRequest::hasParam(std::string_view name) const {
  // Linear scan in order, so with ?a=1&a=2 the first pair decides and param("a") gives "1".
  for (auto &[n, v] : params)
    if (n == name)
      return true;
  return false;
}

std::string HttpRequest::param(std::string_view name) const {
  for (auto &[n, v] : params)
    if (n == name)
      return v;
  return {};
}

std::string HttpRequest::header(std::string_view name) const {
  for (auto &[n, v] : headers)
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0)
      return v;
  return {};
}

void HttpResponse::setHeader(std::string name, std::string value) {
  // Names compare exactly here, case included, so "content-type" and "Content-Type" would both be
  // kept and sent.
  for (auto &[n, v] : headers)
    if (n == name) {
      v = std::move(value);
      return;
    }
  headers.emplace_back(std::move(name), std::move(value));
}

void HttpResponse::setContent(std::string text, std::string type) {
  body = std::move(text);
  contentType = std::move(type);
}

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // "%4" at the end or a lone "%" gives nullopt; "%41" gives 'A'. Decoded bytes may be NUL or
      // line breaks, so callers check the result with hasControl.
      if (i + 2 >= text.size())
        return std::nullopt;
      int hi = hexDigit(text[i + 1]);
      int lo = hexDigit(text[i + 2]);
      if (hi < 0 || lo < 0)
        return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<HeaderList> parseQuery(std::string_view query) {
  HeaderList out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // "a=1&&b" gives (a, "1") and (b, ""): empty pairs are skipped, and a name without '=' gets an
    // empty value.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty())
      continue;
    size_t eq = pair.find('=');
    auto name = percentDecode(pair.substr(0, eq), true);
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!name || !value)
      return std::nullopt;
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

bool hasControl(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f)
      return true;
  return false;
}

} // namespace qvl::web
