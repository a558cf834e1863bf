/*
 * Serves HTTP/1.x over plain TCP or TLS with one I/O thread and a pool of workers.
 * HttpServer::Impl owns the acceptor, the routes and the live connections; each accepted socket
 * becomes a Connection that reads and parses a request under a deadline, checks its Host and
 * target, picks a route, runs the handler on the loop or the pool, writes the answer and then
 * waits for the next request, lingers before closing, or carries a Server-Sent Events stream.
 * Connection state is touched only on the loop thread: worker results and stream wake-ups are
 * posted back to it. Routes, fallback and TLS are written without locks.
 */
#include "services/web/http_server.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <unordered_map>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "services/web/answers.h"
#include "services/web/events.h"
#include "services/web/host_filter.h"

namespace qvl::web {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

// The transport of one connection: the socket itself, or TLS over it once secure()
// is called (a handshake before the first read, async_shutdown before the close). Reads
// and writes go through it; the socket beneath is reached only through lowest().
class Stream {
public:
  using executor_type = tcp::socket::executor_type;

  // executor_type, get_executor, async_read_some and async_write_some make this an asynchronous
  // stream that net::async_write can use.
  explicit Stream(tcp::socket socket) : socket_(std::move(socket)) {}
  // The socket moves into the TLS stream, so socket_ is empty afterwards and every access goes
  // through tls_; it has to be called before any I/O.
  void secure(net::ssl::context &context) { tls_.emplace(std::move(socket_), context); }
  net::ssl::stream<tcp::socket> *tls() { return tls_ ? &*tls_ : nullptr; }
  tcp::socket &lowest() { return tls_ ? tls_->next_layer() : socket_; }
  executor_type get_executor() { return lowest().get_executor(); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers &buffers, Handler &&handler) {
    if (tls_)
      tls_->async_read_some(buffers, std::forward<Handler>(handler));
    else
      socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers &buffers, Handler &&handler) {
    if (tls_)
      tls_->async_write_some(buffers, std::forward<Handler>(handler));
    else
      socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

private:
  tcp::socket socket_;
  std::optional<net::ssl::stream<tcp::socket>> tls_;
};
tcp::socket &lowest(Stream &s) { return s.lowest(); }

// The longest a closing connection is read (and dropped) so that its answer reaches
// the client before the close, and how much of it.
constexpr auto kLingerTime = std::chrono::seconds(2);
// 16 MiB: past this much dropped input the connection closes even before kLingerTime.
constexpr size_t kLingerBytes = 16 * 1024 * 1024;

struct Route {
  std::string method;
  std::regex pattern;
  RunsOn where;
  Handler handler;
};

// An address as Host headers and the per-client bound see it (IPv4 clients of an IPv6
// socket as IPv4).
std::string addressText(const net::ip::address &a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

std::string reason(int status) {
  if (status == 421)
    return "Misdirected Request";
  if (status == 431)
    return "Request Header Fields Too Large";
  // Every other status takes its text from Beast's table of reason phrases.
  auto text = http::obsolete_reason(static_cast<http::status>(status));
  return std::string(text.data(), text.size());
}

// The status and code for a request the parser refused.
std::pair<int, int> refusal(const error_code &ec) {
  // header_limit gives 431, body_limit 413, and every other parse error 400.
  if (ec == http::error::header_limit)
    return {431, kBadRequest};
  if (ec == http::error::body_limit)
    return {413, kTooLarge};
  return {400, kBadRequest};
}

class Connection;

} // namespace

struct HttpServer::Impl {
  // The pool starts l.workers threads here, before any route exists.
  Impl(HttpLimits l, std::vector<std::string> names, HeaderList h)
      : limits(l), hostNames(std::move(names)), headers(std::move(h)), pool(l.workers) {}
  ~Impl();

  void accept();
  void accepted(tcp::socket socket);
  void shutdown();

  HttpLimits limits;
  std::unique_ptr<net::ssl::context> tls; // set: every connection speaks TLS
  std::vector<std::string> hostNames;
  HeaderList headers;
  std::vector<Route> routes;
  Handler fallback;

  // Everything below but the pool belongs to the loop's thread.
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  net::steady_timer acceptPause{io};
  bool bound = false;
  bool stopping = false;
  // Compared against workers plus maxQueued in dispatch() to refuse work beyond that bound.
  size_t queued = 0; // handlers given to the workers, not answered yet
  std::map<std::string, size_t> waiting; // by client address: connections waiting for a request
  // Holds the owning reference to each connection; close() erases it, after which the connection
  // lives only as long as its pending handlers.
  std::unordered_map<Connection *, std::shared_ptr<Connection>> live;
  net::thread_pool pool;
};

namespace {

// One client connection. It waits for a request (counted per client address), has it
// handled, writes the answer, and then waits for the next; or it carries an event
// stream until either side ends it. Every member is used on the loop's thread only.
class Connection : public std::enable_shared_from_this<Connection> {
public:
  Connection(HttpServer::Impl &server, tcp::socket socket, std::string peer, std::string local)
      : server_(server), stream_(std::move(socket)), deadline_(server.io), quiet_(server.io), peer_(std::move(peer)),
        local_(std::move(local)) {}

  // Over TLS the handshake comes first, within the first request's header deadline.
  void start() {
    // Without TLS, nextRequest() arms the first request's deadline itself.
    if (!server_.tls)
      return nextRequest(true);
    // Set to Waiting before the handshake, so a client that holds handshakes open counts against
    // its per-address bound.
    setState(State::Waiting);
    stream_.secure(*server_.tls);
    arm(server_.limits.headerTimeout);
    stream_.tls()->async_handshake(net::ssl::stream_base::server, [self = shared_from_this()](const error_code &ec) {
      // Every completion checks the state: if a deadline or shutdown closed the connection
      // meanwhile, it does nothing.
      if (self->state_ != State::Waiting)
        return;
      if (ec)
        return self->close();
      self->nextRequest(true, true);
    });
  }
  void abort() { close(); }

private:
  enum class State { New, Waiting, Working, Writing, Streaming, Closing, Closed };

  // Keeps the count of connections waiting for a request by client address.
  void setState(State s) {
    // Leaving Waiting decrements and removes the entry at zero, so waiting holds only addresses
    // with connections waiting; two idle connections from one address give 2, and one starting to
    // work leaves 1.
    if (state_ == State::Waiting && s != State::Waiting) {
      auto it = server_.waiting.find(peer_);
      if (it != server_.waiting.end() && --it->second == 0)
        server_.waiting.erase(it);
    } else if (s == State::Waiting && state_ != State::Waiting) {
      ++server_.waiting[peer_];
    }
    state_ = s;
  }

  // The deadline of what the connection does now; when it passes, the connection ends.
  void arm(std::chrono::milliseconds d) {
    // Each arm takes a new generation; a wait from an earlier arm that completes late, already
    // queued when re-armed, sees another number and closes nothing.
    uint64_t generation = ++generation_;
    deadline_.expires_after(d);
    deadline_.async_wait([self = shared_from_this(), generation](const error_code &ec) {
      if (!ec && generation == self->generation_)
        self->close();
    });
  }
  void disarm() {
    ++generation_;
    deadline_.cancel();
  }

  // armed: the deadline runs already (from the connect, through a TLS handshake).
  void nextRequest(bool first, bool armed = false) {
    setState(State::Waiting);
    // A fresh parser per request carries the limits; eager(true) lets one put() take the header
    // and the body together.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.limits.maxHeader));
    parser_->body_limit(server_.limits.maxBody);
    parser_->eager(true);
    lineSeen_ = headerChecked_ = head_ = false;
    version11_ = true;
    // A pipelined request already buffered in in_ counts as started and gets the header deadline;
    // an empty buffer on a kept-alive connection gets the idle timeout until its first byte.
    started_ = first || !in_.empty();
    if (!armed)
      arm(started_ ? server_.limits.headerTimeout : server_.limits.idleTimeout);
    parse();
  }

  void readMore() {
    stream_.async_read_some(net::buffer(buf_), [self = shared_from_this()](const error_code &ec, size_t n) {
      if (self->state_ != State::Waiting)
        return;
      if (ec)
        return self->close();
      if (!self->started_) { // the first byte of a kept-alive connection's next request
        self->started_ = true;
        self->arm(self->server_.limits.headerTimeout);
      }
      self->in_.append(self->buf_.data(), n);
      self->parse();
    });
  }

  void parse() {
    const HttpLimits &limits = server_.limits;
    if (!lineSeen_) {
      // The request line alone has its bound (414), below the one of all headers (431).
      size_t end = in_.find('\n');
      // With maxRequestLine 8000, a line of 8000 bytes plus its CR puts '\n' at index 8001 and
      // passes; one more byte gives 414. Without a newline yet, more than 8001 buffered bytes fail
      // at once rather than waiting.
      if (end == std::string::npos ? in_.size() > limits.maxRequestLine + 1 : end > limits.maxRequestLine + 1)
        return fail(414, kBadRequest, "the request line is longer than allowed");
      if (end == std::string::npos)
        return readMore();
      lineSeen_ = true;
    }
    while (!parser_->is_done()) {
      if (in_.empty())
        return readMore();
      error_code ec;
      // put() takes what it can; the bytes it used are erased and the rest stays for the next put
      // or the next pipelined request.
      size_t used = parser_->put(net::buffer(in_), ec);
      in_.erase(0, used);
      // need_more only means the parser wants more bytes and is not an error.
      if (ec && ec != http::error::need_more) {
        auto [status, code] = refusal(ec);
        return fail(status, code, ec.message());
      }
      if (parser_->is_header_done() && !headerChecked_) {
        headerChecked_ = true;
        if (!checkHeader())
          return;
        arm(limits.headerTimeout); // the body, as long again
        // A 100 Continue is sent only to HTTP/1.1 clients whose body has not fully arrived.
        if (!parser_->is_done() && version11_ && parser_->get()[http::field::expect] == "100-continue")
          return sendContinue();
      }
      // After need_more, or when put() used nothing, only more input can make progress.
      if (ec || used == 0)
        return readMore();
    }
    // Ensures the Host and target check has run before dispatch, whichever way the loop ended.
    if (!headerChecked_) {
      headerChecked_ = true;
      if (!checkHeader())
        return;
    }
    dispatch();
  }

  // A client that waits before it sends its body is told to go on.
  void sendContinue() {
    // A member, so the bytes outlive the asynchronous write.
    interim_ = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(stream_, net::buffer(interim_), [self = shared_from_this()](const error_code &ec, size_t) {
      if (self->state_ != State::Waiting)
        return;
      if (ec)
        return self->close();
      self->parse();
    });
  }

  // Host and target, once the header is read; false when the request was refused.
  bool checkHeader() {
    auto &msg = parser_->get();
    head_ = msg.method() == http::verb::head;
    version11_ = msg.version() >= 11;
    size_t hosts = msg.count(http::field::host);
    // HTTP/1.1 needs exactly one Host header; HTTP/1.0 may omit it, and then no host is judged;
    // two Host headers are refused for any version.
    if (hosts > 1 || (hosts == 0 && version11_)) {
      fail(400, kBadRequest, "one Host header is needed");
      return false;
    }
    if (hosts == 1) {
      auto host = msg[http::field::host];
      switch (judgeHost(std::string_view(host.data(), host.size()), local_, server_.hostNames)) {
      case HostVerdict::Served: break;
      case HostVerdict::Malformed: fail(400, kBadRequest, "the Host header is not a host name"); return false;
      case HostVerdict::NotServed: fail(421, kNotThisHost); return false;
      }
    }
    std::string_view target(msg.target().data(), msg.target().size());
    size_t mark = target.find('?');
    std::string_view rawPath = target.substr(0, mark);
    // In the path '+' stays a plus; only the query reads it as a blank.
    auto path = percentDecode(rawPath, false);
    auto query = parseQuery(mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1));
    // The raw path must start with '/', and neither the raw target nor the decoded path may hold
    // control bytes, so "%0A" in the path is refused; every percent escape must decode.
    if (rawPath.empty() || rawPath.front() != '/' || hasControl(target) || !path || hasControl(*path) || !query) {
      fail(400, kBadRequest, "the path is not one this server reads");
      return false;
    }
    path_ = std::move(*path);
    params_ = std::move(*query);
    return true;
  }

  void dispatch() {
    // Working takes the connection out of the waiting count, and the deadline is lifted, so a
    // handler's own time is not bounded here.
    setState(State::Working);
    disarm();
    auto &msg = parser_->get();
    keepAlive_ = msg.keep_alive();
    HttpRequest req;
    req.method = std::string(msg.method_string());
    req.path = std::move(path_);
    req.params = std::move(params_);
    for (auto &field : msg)
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    req.body = std::move(msg.body());
    // HEAD is routed as GET; answer() leaves out the body.
    std::string method = head_ ? "GET" : req.method;

    const Route *hit = nullptr;
    bool otherMethod = false;
    // The first route in registration order whose regex matches the whole path with the same
    // method wins; a match with another method only records that, so a later route may still match
    // both.
    for (auto &r : server_.routes) {
      std::smatch m;
      if (!std::regex_match(req.path, m, r.pattern))
        continue;
      if (r.method != method) {
        otherMethod = true;
        continue;
      }
      hit = &r;
      for (auto &group : m)
        req.matches.push_back(group.str());
      break;
    }
    HttpResponse res;
    if (!hit) {
      if (otherMethod)
        sendError(res, CodeSource::Web, kBadMethod);
      else if (method == "GET" && server_.fallback)
        run(server_.fallback, req, res);
      else
        sendError(res, CodeSource::Web, kNotFound);
      return answer(std::move(res));
    }
    if (hit->where == RunsOn::Loop) {
      run(hit->handler, req, res);
      return answer(std::move(res));
    }
    // Example: with 4 workers and maxQueued 16, a request arriving while 20 are queued is answered
    // with kBusy at once.
    if (server_.queued >= server_.limits.workers + server_.limits.maxQueued) {
      sendError(res, CodeSource::Web, kBusy);
      return answer(std::move(res));
    }
    ++server_.queued;
    HttpServer::Impl *server = &server_;
    // Held weakly, so a connection closed meanwhile drops the worker's answer; queued is still
    // decremented on the loop thread.
    std::weak_ptr<Connection> weak = shared_from_this();
    // The handler is held by pointer into routes, so routes must not grow while handlers are out.
    net::post(server_.pool, [server, weak, handler = &hit->handler, req = std::move(req)] {
      HttpResponse res;
      run(*handler, req, res);
      net::post(server->io, [server, weak, res = std::move(res)]() mutable {
        --server->queued;
        if (auto c = weak.lock())
          c->answer(std::move(res));
      });
    });
  }

  static void run(const Handler &handler, const HttpRequest &req, HttpResponse &res) {
    try {
      handler(req, res);
    } catch (const std::exception &e) {
      // A throwing handler's partial response is discarded and replaced by a 500 that carries the
      // exception's text.
      res = HttpResponse();
      sendError(res, CodeSource::Web, kBadRequest, std::string("the server failed on this request: ") + e.what(), 500);
    }
  }

  std::string headText(const HttpResponse &res, bool close) {
    // Status line, then the server's headers, the response's, the content type and the connection
    // headers; the caller adds framing and the blank line.
    std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
    for (auto &[name, value] : server_.headers)
      head += name + ": " + value + "\r\n";
    for (auto &[name, value] : res.headers)
      head += name + ": " + value + "\r\n";
    if (!res.contentType.empty())
      head += "Content-Type: " + res.contentType + "\r\n";
    if (close)
      head += "Connection: close\r\n";
    else if (!version11_)
      head += "Connection: keep-alive\r\n";
    if (!close)
      head += "Keep-Alive: timeout=" + std::to_string(server_.limits.idleTimeout.count() / 1000) + "\r\n";
    return head;
  }

  void answer(HttpResponse res) {
    // A worker's answer that arrives after the connection closed is dropped.
    if (state_ == State::Closed)
      return;
    if (res.stream)
      return startStream(std::move(res));
    // While the server stops, every answer closes its connection.
    bool close = !keepAlive_ || server_.stopping;
    // Content-Length is the body's size even for HEAD, which then sends no body.
    std::string out = headText(res, close) + "Content-Length: " + std::to_string(res.body.size()) + "\r\n\r\n";
    if (!head_)
      out += res.body;
    // this is captured bare; write()'s completion holds the shared reference that keeps it alive.
    write(std::move(out), [this, close] {
      if (close)
        linger();
      else
        nextRequest(false);
    });
  }

  // Answers a request that cannot be read on, and closes.
  void fail(int status, int code, const std::string &detail = "") {
    HttpResponse res;
    sendError(res, CodeSource::Web, code, detail, status);
    // A request that could not be read leaves the stream in an unknown place, so the connection
    // closes after this answer.
    keepAlive_ = false;
    answer(std::move(res));
  }

  template <class Then>
  void write(std::string bytes, Then then) {
    setState(State::Writing);
    // out_ holds the bytes until the write completes, as async_write does not copy them.
    out_ = std::move(bytes);
    arm(server_.limits.writeTimeout);
    net::async_write(stream_, net::buffer(out_), [self = shared_from_this(), then](const error_code &ec, size_t) {
      if (self->state_ != State::Writing)
        return;
      if (ec)
        return self->close();
      self->disarm();
      then();
    });
  }

  // Ends the sending side and reads (dropping it) what the client still sends, for a
  // while, so that the answer is not lost to a reset.
  void linger() {
    // Closing makes late completions of the earlier state do nothing.
    setState(State::Closing);
    arm(std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime));
    if (auto *tls = stream_.tls()) {
      // close_notify, then what the client sends until its own close_notify is dropped.
      tls->async_shutdown([self = shared_from_this()](const error_code &) {
        if (self->state_ == State::Closing)
          self->close();
      });
      return;
    }
    error_code ec;
    // Half-closes the sending side, then keeps reading so that client data arriving now does not
    // make the kernel reset the connection and lose the answer.
    lowest(stream_).shutdown(tcp::socket::shutdown_send, ec);
    drop();
  }
  void drop() {
    stream_.async_read_some(net::buffer(buf_), [self = shared_from_this()](const error_code &ec, size_t n) {
      if (self->state_ != State::Closing)
        return;
      self->dropped_ += n;
      // Ends on the client's close or an error, after 16 MiB dropped, or when the linger deadline
      // passes.
      if (ec || self->dropped_ > kLingerBytes)
        return self->close();
      self->drop();
    });
  }

  // An event stream: the header and the first frames, then events as the subscriber
  // reports them, a comment line after streamQuiet without any.
  void startStream(HttpResponse res) {
    events_ = std::move(res.stream);
    // HEAD gets the header with Connection: close and then lingers, without any event.
    if (head_) { // the header alone
      keepAlive_ = false;
      res.contentType = "text/event-stream";
      write(headText(res, true) + "\r\n", [this] { linger(); });
      return;
    }
    setState(State::Streaming);
    // HTTP/1.1 gets chunked framing; HTTP/1.0 gets neither length nor chunks, and the closing of
    // the connection ends the stream.
    chunked_ = version11_;
    res.contentType = "text/event-stream";
    pending_ = headText(res, !chunked_) + (chunked_ ? "Transfer-Encoding: chunked\r\n\r\n" : "\r\n");
    pending_ += frame(events_->first);
    // Shared with the subscriber's callback, which may run on another thread: exchange lets only
    // the first readiness post a drain until drain() clears it, so 100 events between drains cause
    // one post.
    auto wake = wake_ = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<Connection> weak = shared_from_this();
    auto loop = server_.io.get_executor();
    // The callback holds the connection weakly, so the subscriber does not keep a closed
    // connection alive.
    events_->events->onReady([wake, weak, loop] {
      if (!wake->exchange(true))
        net::post(loop, [weak] {
          if (auto c = weak.lock())
            c->drain();
        });
    });
    watchPeer();
    flush();
  }

  std::string frame(const std::string &text) {
    // Empty text is returned unchanged, because an empty chunk would end a chunked body.
    if (!chunked_ || text.empty())
      return text;
    char size[20];
    // The chunk size in hex with CRLF: 26 bytes of text give "1a\r\n", then the text and "\r\n".
    std::snprintf(size, sizeof size, "%zx\r\n", text.size());
    return size + text + "\r\n";
  }

  // Takes what the subscriber has queued, unless a write is under way (then the
  // subscriber's own bound applies to a client that does not read).
  void drain() {
    if (state_ != State::Streaming || writing_)
      return;
    // Cleared before take(), so readiness signalled during take() posts another drain.
    wake_->store(false);
    std::vector<Event> events;
    // When take() reports false, the stream and the connection end.
    if (!events_->events->take(events, 0))
      return close();
    std::string text;
    for (auto &e : events)
      text += sseFrame(e.kind, e.json);
    pending_ += frame(text);
    flush();
  }

  void flush() {
    // While a write is out, new text waits in pending_ and goes once its completion drains; with
    // nothing to write, the quiet timer starts.
    if (writing_ || pending_.empty()) {
      if (!writing_)
        keepQuiet();
      return;
    }
    writing_ = true;
    out_ = std::move(pending_);
    pending_.clear();
    arm(server_.limits.writeTimeout);
    net::async_write(stream_, net::buffer(out_), [self = shared_from_this()](const error_code &ec, size_t) {
      self->writing_ = false;
      if (self->state_ != State::Streaming)
        return;
      if (ec)
        return self->close();
      self->disarm();
      self->drain();
    });
  }

  void keepQuiet() {
    // expires_after cancels the previous wait, whose handler returns on its error, so only the
    // newest quiet timer can fire.
    quiet_.expires_after(server_.limits.streamQuiet);
    quiet_.async_wait([self = shared_from_this()](const error_code &ec) {
      if (ec || self->state_ != State::Streaming || self->writing_)
        return;
      // An SSE comment line, which clients skip; it keeps idle connections from looking dead.
      self->pending_ += self->frame(": keep-alive\n\n");
      self->flush();
    });
  }

  // A stream's client sends nothing more; a read ends when it goes away.
  void watchPeer() {
    // Whatever a stream's client sends is read and dropped; only the end of the read matters.
    stream_.async_read_some(net::buffer(buf_), [self = shared_from_this()](const error_code &ec, size_t) {
      if (self->state_ != State::Streaming)
        return;
      if (ec)
        return self->close();
      self->watchPeer();
    });
  }

  void close() {
    if (state_ == State::Closed)
      return;
    // Keeps this connection alive past live.erase() at the end.
    auto self = shared_from_this();
    setState(State::Closed);
    // A deadline wait already queued sees another generation and does nothing.
    ++generation_;
    error_code ec;
    deadline_.cancel();
    quiet_.cancel();
    lowest(stream_).close(ec);
    if (events_) {
      // The subscriber's callback is unhooked before ended runs, and events_ is reset, so ended
      // runs once.
      events_->events->onReady(nullptr);
      if (events_->ended)
        events_->ended();
      events_.reset();
    }
    server_.live.erase(this);
  }

  HttpServer::Impl &server_;
  Stream stream_;
  net::steady_timer deadline_;
  net::steady_timer quiet_;
  const std::string peer_;
  const std::string local_;
  State state_ = State::New;
  uint64_t generation_ = 0;

  // One buffer serves every read, as each phase has one read outstanding at a time.
  std::array<char, 8192> buf_;
  std::string in_; // read, not parsed yet (a pipelined request stays here)
  std::optional<http::request_parser<http::string_body>> parser_;
  bool lineSeen_ = false;
  bool headerChecked_ = false;
  bool started_ = false;
  bool head_ = false;
  bool version11_ = true;
  bool keepAlive_ = true;
  std::string path_;
  HeaderList params_;
  std::string out_;
  std::string interim_;
  size_t dropped_ = 0;

  std::shared_ptr<EventStream> events_;
  std::shared_ptr<std::atomic<bool>> wake_;
  std::string pending_;
  bool chunked_ = true;
  // True while a stream write is out; watchPeer's read runs beside it.
  bool writing_ = false;
};

} // namespace

HttpServer::Impl::~Impl() {
  // No worker posts to the loop after this; then the connections close and their last
  // handlers run.
  pool.stop();
  pool.join();
  shutdown();
  // restart() because stop() may have stopped the loop; poll() runs the completions the aborts
  // made ready, without blocking, so each connection releases itself.
  io.restart();
  io.poll();
}

void HttpServer::Impl::shutdown() {
  // Set first, so accept completions and later answers see it.
  stopping = true;
  error_code ec;
  acceptor.close(ec);
  acceptPause.cancel();
  // Copied, because abort() erases each connection from live while this loops.
  std::vector<std::shared_ptr<Connection>> all;
  for (auto &[p, c] : live)
    all.push_back(c);
  for (auto &c : all)
    c->abort();
}

void HttpServer::Impl::accept() {
  acceptor.async_accept([this](const error_code &ec, tcp::socket socket) {
    if (stopping || ec == net::error::operation_aborted)
      return;
    if (ec) { // out of descriptors, most likely: try again shortly rather than spin
      acceptPause.expires_after(std::chrono::milliseconds(100));
      acceptPause.async_wait([this](const error_code &e) {
        if (!e)
          accept();
      });
      return;
    }
    accepted(std::move(socket));
    // Accepts again for the next client after each accepted one.
    accept();
  });
}

void HttpServer::Impl::accepted(tcp::socket socket) {
  error_code ec, ec2;
  auto peer = socket.remote_endpoint(ec);
  auto local = socket.local_endpoint(ec2);
  if (ec || ec2)
    return;
  std::string address = addressText(peer.address());
  auto w = waiting.find(address);
  // Two bounds: all live connections, and per address the connections waiting for a request; a
  // client's working or streaming connections do not count against the second.
  if (live.size() >= limits.maxConnections || (w != waiting.end() && w->second >= limits.maxClientConnections)) {
    socket.close(ec); // refused: answering would mean reading, and the bound is there to avoid it
    return;
  }
  // Disables Nagle's algorithm, so small answers and events go out without delay.
  socket.set_option(tcp::no_delay(true), ec);
  auto c = std::make_shared<Connection>(*this, std::move(socket), address, addressText(local.address()));
  live[c.get()] = c;
  c->start();
}

HttpServer::HttpServer(HttpLimits limits, std::vector<std::string> hostNames, HeaderList headers)
    : impl_(std::make_unique<Impl>(limits, std::move(hostNames), std::move(headers))) {}

HttpServer::~HttpServer() = default;

void HttpServer::route(const std::string &method, const std::string &pattern, RunsOn where, Handler handler) {
  // The pattern is compiled once here and matched against the whole decoded path.
  impl_->routes.push_back(Route{method, std::regex(pattern), where, std::move(handler)});
}

void HttpServer::fallback(Handler handler) { impl_->fallback = std::move(handler); }

bool HttpServer::useTls(const std::string &certFile, const std::string &keyFile, std::string &error) {
  std::string key;
  if (!readPrivateFile(keyFile, key, error))
    return false;
  auto context = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
  context->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                       net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1 |
                       net::ssl::context::single_dh_use);
  // TLS 1.2 as the lowest version is also set directly on the OpenSSL context.
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  error_code ec;
  context->use_certificate_chain_file(certFile, ec);
  if (ec) {
    error = "the certificate " + certFile + " cannot be used: " + ec.message();
    // The key's copy in memory is wiped on failure as well as after use.
    OPENSSL_cleanse(key.data(), key.size());
    return false;
  }
  context->use_private_key(net::buffer(key), net::ssl::context::pem, ec);
  OPENSSL_cleanse(key.data(), key.size());
  if (ec) {
    error = "the key " + keyFile + " cannot be used: " + ec.message();
    return false;
  }
  // Checks that the key pairs with the certificate loaded from the chain file.
  if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
    error = "the key " + keyFile + " does not belong to the certificate " + certFile;
    return false;
  }
  impl_->tls = std::move(context);
  return true;
}

bool readPrivateFile(const std::string &path, std::string &text, std::string &error) {
  // O_NONBLOCK, so opening a FIFO does not wait for a writer; the checks below refuse anything but
  // a regular file.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = "cannot open the key " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  // The file must be regular and owned by the effective user or by root.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0)) {
    close(fd);
    error = "the key " + path + " is not a regular file of this user (or root)";
    return false;
  }
  // Any bit for group or others is refused: 0640 fails, while 0600 and 0400 pass.
  if ((st.st_mode & 077) != 0) {
    close(fd);
    error = "the key " + path + " may be read or written by others (chmod 600 it)";
    return false;
  }
  text.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    // Stops at end of file, on an error, or once more than 1 MiB has been read; only end of file
    // returns true, and EINTR is retried.
    if (n <= 0 || text.size() > 1024 * 1024) {
      if (n < 0)
        error = "cannot read the key " + path + ": " + std::strerror(errno);
      else if (n > 0)
        error = "the key " + path + " is larger than 1 MiB";
      // The stack buffer that held key bytes is wiped before returning.
      OPENSSL_cleanse(buf, sizeof buf);
      close(fd);
      return n == 0;
    }
    text.append(buf, static_cast<size_t>(n));
  }
}

int HttpServer::bind(const std::string &host, int port) {
  error_code ec;
  auto address = net::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec)
    return -1;
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  auto &a = impl_->acceptor;
  a.open(endpoint.protocol(), ec);
  if (!ec)
    a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec)
    a.bind(endpoint, ec);
  if (!ec)
    a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    a.close(ec);
    return -1;
  }
  impl_->bound = true;
  // With port 0 the system chooses one, and the port actually bound is returned.
  return a.local_endpoint(ec).port();
}

bool HttpServer::run() {
  // Without a successful bind() there is nothing to accept; otherwise this blocks on the loop
  // until stop().
  if (!impl_->bound)
    return false;
  impl_->accept();
  impl_->io.run();
  return true;
}

void HttpServer::stop() {
  Impl *impl = impl_.get();
  // Posted, so stop() may be called from any thread; shutdown() closes everything and io.stop()
  // makes run() return.
  net::post(impl->io, [impl] {
    impl->shutdown();
    impl->io.stop();
  });
}

} // namespace qvl::web
