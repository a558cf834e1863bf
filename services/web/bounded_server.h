// The HTTP server with a bound on what one request may send. cpp-httplib 0.11 bounds a
// request line and each header line, and the body (payload limit), but not the number
// of header lines; this server counts the bytes each request takes from its connection
// and fails the read beyond the bound, so a request cannot make it hold more. (Bytes of
// a request sent right behind another count towards the first, at most one buffer.)
#pragma once

#include <cstddef>

#include <httplib.h>

namespace qvl::web {

class BoundedServer : public httplib::Server {
public:
  explicit BoundedServer(size_t maxRequestBytes) : maxRequestBytes_(maxRequestBytes) {}

private:
  // One connection: requests while it is kept alive, each with its own byte budget.
  bool process_and_close_socket(socket_t sock) override;
  size_t maxRequestBytes_;
};

} // namespace qvl::web
