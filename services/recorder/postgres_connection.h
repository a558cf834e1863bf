// Reaching the central history on PostgreSQL through libpq: which --db values are
// connection URIs, the URI as it may be printed (never with its password), and a
// connection made with the recorder's defaults.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>

namespace qvl::rec {

// postgresql://... or postgres://...: the central history, not a file.
bool isPostgresUri(const std::string &text);

// The URI with every password in it (user:PASSWORD@, password=...) replaced by "***".
std::string maskedUri(const std::string &uri);

struct PgFinish {
  void operator()(PGconn *conn) const { PQfinish(conn); }
};
using PgConnection = std::unique_ptr<PGconn, PgFinish>;

// Checks the URI's form without connecting; false with a message.
bool checkPostgresUri(const std::string &uri, std::string &error);

// Connects (connect_timeout 10 s, TCP keepalives and a 30 s user timeout, application_name
// qvlrec, unless the URI sets them);
// nullptr with a message that never holds the password.
PgConnection connectPostgres(const std::string &uri, std::string &error);

// Runs SQL that returns no rows of interest; false with the server's message.
bool pgExec(PGconn *conn, const std::string &sql, std::string &error);

// The server's or libpq's message, on one line.
std::string pgError(PGconn *conn, const PGresult *result = nullptr);

// The recording's schema version in PostgreSQL (as PRAGMA user_version in SQLite).
constexpr int kPostgresSchemaVersion = 1;

} // namespace qvl::rec
