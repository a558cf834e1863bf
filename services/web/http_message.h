// A request and its answer as the dashboard's handlers see them, apart from the
// connection that carries them (services/web/http_server.h reads and writes them).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvl::web {

class Subscriber;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;               // as sent: "GET", "POST", ...
  std::string path;                 // percent-decoded; holds no control characters
  HeaderList params;                // the query, decoded ('+' is a blank), in order
  HeaderList headers;               // as sent
  std::string body;
  std::vector<std::string> matches; // the route pattern's groups

  bool hasParam(std::string_view name) const;
  // The first value of a parameter, or "" when it is absent.
  std::string param(std::string_view name) const;
  // The first value of a header (its name without regard to case), or "".
  std::string header(std::string_view name) const;
};

// An answer that goes on as Server-Sent Events: first the text in first, then the
// subscriber's events as they come; ended is called once when the stream ends, for
// whatever reason. The server writes it from its loop.
struct EventStream {
  std::string first;
  std::shared_ptr<Subscriber> events;
  std::function<void()> ended;
};

struct HttpResponse {
  int status = 200;
  HeaderList headers;  // beside the server's own (security headers, framing)
  std::string contentType;
  std::string body;
  std::shared_ptr<EventStream> stream; // set: the answer is this stream, not body

  void setHeader(std::string name, std::string value);
  void setContent(std::string text, std::string type);
};

// Percent-decodes text ('+' as a blank when plusIsSpace); nullopt when a '%' is not
// followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

// A query string's name=value pairs, decoded; nullopt when one does not decode.
std::optional<HeaderList> parseQuery(std::string_view query);

// True when text holds a byte below 0x20 or 0x7f (NUL, line breaks, escapes).
bool hasControl(std::string_view text);

} // namespace qvl::web
