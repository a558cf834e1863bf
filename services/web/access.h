// Who is calling, and whether they may: the token of a request (Authorization: Bearer)
// looked up in the token file (token.h), which is read again whenever it changes, so
// that tokens added or revoked meanwhile count from the next request on.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "services/web/http_message.h"
#include "services/web/roles.h"
#include "services/web/token.h"

namespace qvl::web {

struct Caller {
  std::string name; // the token's name; "anonymous" for an open read without a token
  Role role;
};

class Access {
public:
  Access(std::string tokenFile, Readers readers);

  // Reads the token file at start; when there is none, makes it (a comment line alone)
  // and sets created. false, with the reason in error, when the file is refused.
  bool load(std::string &error, bool &created);

  // The caller of req when its role covers minimum. Otherwise answers res itself and
  // gives nullopt: 401 (903) without a token, or with one that is not in the file; 403
  // (915), naming the role needed and the token's own, when the role is too weak. A
  // viewer's call without a token is an "anonymous" viewer when reads are open. An event
  // stream (GET /events) may carry its token as the parameter token, since a browser's
  // EventSource sends no headers.
  std::optional<Caller> require(const HttpRequest &req, HttpResponse &res, Role minimum);

  Readers readers() const { return readers_; }

private:
  std::shared_ptr<const std::vector<TokenEntry>> entries();

  const std::string path_;
  const Readers readers_;
  std::mutex mutex_;
  std::optional<FileStamp> stamp_;
  std::shared_ptr<const std::vector<TokenEntry>> entries_;
};

} // namespace qvl::web
