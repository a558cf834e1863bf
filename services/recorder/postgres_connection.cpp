#include "services/recorder/postgres_connection.h"

#include <cctype>

namespace qvl::rec {

bool isPostgresUri(const std::string &text) {
  return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

std::string maskedUri(const std::string &uri) {
  std::string out = uri;
  // user:password@host: the authority runs from "//" to the next '/', '?' or '#'; its
  // user information ends at its last '@'.
  size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    size_t start = scheme + 3;
    size_t end = out.find_first_of("/?#", start);
    if (end == std::string::npos)
      end = out.size();
    size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= start) {
      size_t colon = out.find(':', start);
      if (colon != std::string::npos && colon < at)
        out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // password=... among the parameters (also in a key=value connection string).
  for (size_t pos = 0; (pos = out.find("password=", pos)) != std::string::npos;) {
    bool starts = pos == 0 || out[pos - 1] == '?' || out[pos - 1] == '&' || std::isspace(static_cast<unsigned char>(out[pos - 1]));
    size_t value = pos + 9;
    if (!starts) {
      pos = value;
      continue;
    }
    size_t end = out.find_first_of("&# ", value);
    if (end == std::string::npos)
      end = out.size();
    out.replace(value, end - value, "***");
    pos = value + 3;
  }
  return out;
}

bool checkPostgresUri(const std::string &uri, std::string &error) {
  char *message = nullptr;
  PQconninfoOption *options = PQconninfoParse(uri.c_str(), &message);
  if (options == nullptr) {
    error = message ? message : "not a connection URI";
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
  // Our defaults first; what the URI (expanded as dbname) sets overrides them.
  const char *keys[] = {"application_name", "connect_timeout", "dbname", nullptr};
  const char *values[] = {"qvlrec", "10", uri.c_str(), nullptr};
  PgConnection conn(PQconnectdbParams(keys, values, 1));
  if (!conn) {
    error = "out of memory";
    return nullptr;
  }
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    error = pgError(conn.get());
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
