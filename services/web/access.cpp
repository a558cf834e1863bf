/*
 * Checks each request's bearer token against a cached list of token entries, which entries()
 * rereads whenever the file's stamp changes. load fills the cache at start and creates the file
 * when it is absent. require finds the token and answers any refusal itself. The list is replaced
 * whole under mutex_ and handed out as a shared pointer, so a request keeps the list it got while
 * a reload swaps in another.
 */
#include "services/web/access.h"

#include <cstdio>

#include "services/web/answers.h"
#include "services/web/json.h"

namespace qvl::web {

Access::Access(std::string tokenFile, Readers readers)
    : path_(std::move(tokenFile)), readers_(readers), entries_(std::make_shared<std::vector<TokenEntry>>()) {}

bool Access::load(std::string &error, bool &created) {
  created = false;
  std::vector<TokenEntry> list;
  FileStamp stamp;
  TokenFileRead r = readTokenFile(path_, list, error, &stamp);
  if (r == TokenFileRead::Absent) {
    if (!createTokenFile(path_, error))
      return false;
    created = true;
    // Read again after creating, so stamp_ matches the new file.
    r = readTokenFile(path_, list, error, &stamp);
  }
  if (r != TokenFileRead::Read)
    return false;
  std::lock_guard lock(mutex_);
  stamp_ = stamp;
  entries_ = std::make_shared<std::vector<TokenEntry>>(std::move(list));
  return true;
}

// One stat a call; the file is read again only when it changed. A file that turns
// unsafe or unreadable, or goes, leaves no token valid until it is mended.
std::shared_ptr<const std::vector<TokenEntry>> Access::entries() {
  auto now = stampOf(path_);
  std::lock_guard lock(mutex_);
  if (now && stamp_ && *now == *stamp_)
    return entries_;
  // Both absent: the file was already gone at the last look, so the empty list stands and the loss
  // is not reported again.
  if (!now && !stamp_)
    return entries_;
  std::vector<TokenEntry> list;
  std::string error;
  FileStamp read;
  TokenFileRead r = readTokenFile(path_, list, error, &read);
  if (r == TokenFileRead::Read) {
    stamp_ = read;
    entries_ = std::make_shared<std::vector<TokenEntry>>(std::move(list));
  } else {
    if (r == TokenFileRead::Absent)
      error = "the token file " + path_ + " is gone";
    std::fprintf(stderr, "qvlweb: %s; no token is accepted until it is mended\n", error.c_str());
    // Keeping the stamp of the bad state means the error prints once, and the file is read again
    // only when it changes.
    stamp_ = now;
    entries_ = std::make_shared<std::vector<TokenEntry>>();
  }
  return entries_;
}

std::optional<Caller> Access::require(const HttpRequest &req, HttpResponse &res, Role minimum) {
  std::string header = req.header("Authorization");
  std::optional<std::string> token;
  // A present Authorization header is used even when it holds no bearer token; the query parameter
  // is then not consulted.
  if (!header.empty()) {
    if (auto t = bearerToken(header))
      token = std::string(*t);
  } else if (req.method == "GET" && req.path == "/events" && req.hasParam("token")) {
    token = req.param("token");
  }
  // Only a request with no token at all becomes anonymous. A wrong token is refused even when
  // reads are open.
  if (!token && minimum == Role::kViewer && readers_ == Readers::kOpen)
    return Caller{"anonymous", Role::kViewer};
  auto list = entries();
  const TokenEntry *entry = token ? findToken(*list, *token) : nullptr;
  if (!entry) {
    res.setHeader("WWW-Authenticate", "Bearer");
    sendError(res, CodeSource::Web, kNoToken,
              token ? "the token is not known (revoked, or mistyped)"
                    : std::string("this needs a token with the ") + roleName(minimum) + " role");
    return std::nullopt;
  }
  if (!covers(entry->role, minimum)) {
    nlohmann::json e = errorJson(CodeSource::Web, kNoRole);
    const char *role = roleName(entry->role);
    // Picks the article from the role name's first letter: a name starting with "o" gets "an".
    bool vowel = role[0] == 'e' || role[0] == 'o';
    e["error"]["text"] = std::string("this needs the ") + roleName(minimum) + " role; token '" + entry->name + "' is " +
                         (vowel ? "an " : "a ") + role;
    sendJson(res, 403, e);
    return std::nullopt;
  }
  return Caller{entry->name, entry->role};
}

} // namespace qvl::web
