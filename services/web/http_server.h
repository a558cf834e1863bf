// The HTTP/1.1 server under the dashboard: one thread runs an event loop (Boost.Asio)
// that holds every connection, reads requests (Boost.Beast's parser), writes answers
// and event streams; handlers that may wait (on a device, on the database) run on a
// small pool of workers and hand their answer back to the loop. A slow, idle or
// streaming client holds only memory and a descriptor, and each kind is bounded:
//
//   - a request's line and headers must arrive within headerTimeout of its first byte
//     (of the connection, for the first request), its body within as long again;
//   - a kept-alive connection without a next request is closed after idleTimeout;
//   - one client address may hold maxClientConnections connections that wait for a
//     request (busy and streaming ones do not count); one more is closed at once;
//   - maxConnections connections in all; one more is closed at once;
//   - event streams are bounded by the event hub (503 beyond it);
//   - handlers waiting for a worker: at most maxQueued, else 503 with Retry-After.
//
// Every request must name this server in Host (host_filter.h): 421 otherwise.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "services/web/http_message.h"

namespace qvl::web {

struct HttpLimits {
  std::chrono::milliseconds headerTimeout{10000};
  std::chrono::milliseconds idleTimeout{5000};
  std::chrono::milliseconds writeTimeout{30000}; // one write of an answer or a stream's frames
  std::chrono::milliseconds streamQuiet{15000};  // a stream without events gets a comment line
  size_t maxRequestLine = 8 * 1024;              // 414 beyond
  size_t maxHeader = 32 * 1024;                  // request line and headers; 431 beyond
  size_t maxBody = 16 * 1024;                    // 413 beyond, from Content-Length alone
  size_t maxClientConnections = 32;
  size_t maxConnections = 512;
  size_t workers = 4;
  size_t maxQueued = 64;
};

// Where a handler runs: on the loop (it must not wait: files of the page, answers from
// memory) or on a worker (it may wait on a device or the database).
enum class RunsOn { Loop, Worker };

using Handler = std::function<void(const HttpRequest &, HttpResponse &)>;

class HttpServer {
public:
  // hostNames: names served besides the listening address (host_filter.h);
  // headers: sent with every answer.
  HttpServer(HttpLimits limits, std::vector<std::string> hostNames, HeaderList headers);
  ~HttpServer();
  HttpServer(const HttpServer &) = delete;
  HttpServer &operator=(const HttpServer &) = delete;

  // A route: method and a regular expression over the whole decoded path; its groups go
  // to HttpRequest::matches. HEAD takes the GET routes. A path that some route takes
  // with another method answers 405, one no route takes goes to the fallback (GET and
  // HEAD) or answers 404.
  void route(const std::string &method, const std::string &pattern, RunsOn where, Handler handler);
  // For GET and HEAD paths no route takes (the page's files); runs on the loop.
  void fallback(Handler handler);

  // Every connection speaks TLS (1.2 at least) with this certificate chain and key (PEM
  // files), the handshake within the first request's header deadline. The key must be a
  // file of this user (or root) that no one else may read; false with the reason in
  // error otherwise, or when the files do not go together. Before bind().
  bool useTls(const std::string &certFile, const std::string &keyFile, std::string &error);

  // Binds host:port (port 0 picks one); the port, or -1 when it cannot bind.
  int bind(const std::string &host, int port);
  // Serves on the calling thread until stop(); false when it was not bound.
  bool run();
  // Ends every connection and run(); callable from any thread.
  void stop();

  struct Impl; // the loop, its connections and the workers (http_server.cpp)

private:
  std::unique_ptr<Impl> impl_;
};

// The text of a file that must stay private (a key): a regular file of this user or
// root, without permissions for group or others; false with the reason in error.
bool readPrivateFile(const std::string &path, std::string &text, std::string &error);

} // namespace qvl::web
