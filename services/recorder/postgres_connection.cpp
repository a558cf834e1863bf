#include "services/recorder/postgres_connection.h"

#include <cctype>
#include <utility>
#include <vector>

namespace qvl::rec {

bool isPostgresUri(const std::string &text) {
  return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

namespace {

// Where the passwords stand in a URI: [start, end) of each.
std::vector<std::pair<size_t, size_t>> passwordSpans(const std::string &uri) {
  std::vector<std::pair<size_t, size_t>> spans;
  // user:password@host: the authority runs from "//" to the next '/', '?' or '#'; its
  // user information ends at its last '@'.
  size_t scheme = uri.find("://");
  if (scheme != std::string::npos) {
    size_t start = scheme + 3;
    size_t end = uri.find_first_of("/?#", start);
    if (end == std::string::npos)
      end = uri.size();
    size_t at = end > start ? uri.rfind('@', end - 1) : std::string::npos;
    if (at != std::string::npos && at >= start) {
      size_t colon = uri.find(':', start);
      if (colon != std::string::npos && colon < at)
        spans.emplace_back(colon + 1, at);
    }
  }
  // password=... among the parameters (also in a key=value connection string).
  for (size_t pos = 0; (pos = uri.find("password=", pos)) != std::string::npos; pos += 9) {
    if (pos > 0 && uri[pos - 1] != '?' && uri[pos - 1] != '&' && !std::isspace(static_cast<unsigned char>(uri[pos - 1])))
      continue;
    size_t end = uri.find_first_of("&# ", pos + 9);
    spans.emplace_back(pos + 9, end == std::string::npos ? uri.size() : end);
  }
  return spans;
}

void replaceAll(std::string &text, const std::string &what, const std::string &with) {
  if (what.empty())
    return;
  for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += with.size())
    text.replace(pos, what.size(), with);
}

// A message of libpq about the URI (it may quote the URI whole) without its passwords.
std::string scrubbed(std::string message, const std::string &uri) {
  replaceAll(message, uri, maskedUri(uri));
  for (auto [start, end] : passwordSpans(uri))
    if (end - start >= 3) // a password of one or two characters would mask other text
      replaceAll(message, uri.substr(start, end - start), "***");
  return message;
}

} // namespace

std::string maskedUri(const std::string &uri) {
  std::string out = uri;
  auto spans = passwordSpans(uri);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) // from the end: the spans stay valid
    out.replace(it->first, it->second - it->first, "***");
  return out;
}

bool checkPostgresUri(const std::string &uri, std::string &error) {
  char *message = nullptr;
  PQconninfoOption *options = PQconninfoParse(uri.c_str(), &message);
  if (options == nullptr) {
    error = scrubbed(message ? message : "not a connection URI", uri);
    while (!error.empty() && std::isspace(static_cast<unsigned char>(error.back())))
      error.pop_back();
    PQfreemem(message);
    return false;
  }
  PQconninfoFree(options);
  return true;
}

std::string pgError(PGconn *conn, const PGresult *result) {
  std::string text = result ? PQresultErrorMessage(result) : "";
  if (text.empty() && conn)
    text = PQerrorMessage(conn);
  for (char &c : text)
    if (c == '\n' || c == '\r')
      c = ' ';
  while (!text.empty() && text.back() == ' ')
    text.pop_back();
  return text.empty() ? "the server did not answer" : text;
}

PgConnection connectPostgres(const std::string &uri, std::string &error) {
  if (!checkPostgresUri(uri, error))
    return nullptr;
  // Our defaults first; what the URI (expanded as dbname) sets overrides them. Over TCP,
  // keepalives and a user timeout make a server that vanished without a word (a cable
  // pulled) a failed write within about half a minute instead of a writer that waits
  // for hours.
  const char *keys[] = {"application_name", "connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "tcp_user_timeout", "dbname", nullptr};
  const char *values[] = {"qvlrec", "10", "1", "10", "5", "3", "30000", uri.c_str(), nullptr};
  PgConnection conn(PQconnectdbParams(keys, values, 1));
  if (!conn) {
    error = "out of memory";
    return nullptr;
  }
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    error = scrubbed(pgError(conn.get()), uri);
    return nullptr;
  }
  // The server's notices ("already exists, skipping") are no news to the user.
  PQsetNoticeProcessor(conn.get(), [](void *, const char *) {}, nullptr);
  return conn;
}

bool pgExec(PGconn *conn, const std::string &sql, std::string &error) {
  PGresult *r = PQexec(conn, sql.c_str());
  ExecStatusType st = PQresultStatus(r);
  bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  if (!ok)
    error = pgError(conn, r);
  PQclear(r);
  return ok;
}

} // namespace qvl::rec
