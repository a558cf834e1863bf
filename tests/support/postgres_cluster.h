// A throw-away PostgreSQL cluster for the tests of the central history: made with
// initdb in a scratch directory, run with pg_ctl on a Unix socket in that directory
// (listen_addresses='' : no TCP at all; fsync off), with the superuser "qvl" and trust
// authentication, so nothing outside the directory can reach it. Stopped and removed
// with everything in it by the destructor.
//
// initdb and the server refuse to run as root: when the tests run as root, the fixture
// gives the directory to "nobody" and runs initdb, pg_ctl and the server through
// `runuser -u nobody --` (util-linux, present wherever su is); root still reaches the
// socket. As any other user they run as that user.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvl::test {

class PostgresCluster {
public:
  PostgresCluster(); // initdb and start; ready() tells whether it serves
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster &) = delete;
  PostgresCluster &operator=(const PostgresCluster &) = delete;

  bool ready() const { return ready_; }
  // What initdb and pg_ctl said, and the server's log, for failure messages.
  std::string log() const;
  const std::string &dir() const { return dir_; }

  // postgresql:///DB?host=DIR&port=5432&user=qvl
  std::string uri(const std::string &database = "qvl") const;
  // Makes a database (dropped with the cluster); false with the message in error.
  bool createDatabase(const std::string &name, std::string &error);

  // The server stopped at once (pg_ctl stop -m immediate: as if it died) and started again.
  bool stop();
  bool start();

  // The first column of the first row of a query, "<null>" for NULL, "<error: ...>" on failure.
  std::string query(const std::string &database, const std::string &sql) const;
  // A query's result as a number; -1 on failure.
  int64_t count(const std::string &database, const std::string &sql) const;
  // Runs statements; false with the message in error.
  bool exec(const std::string &database, const std::string &sql, std::string &error) const;

private:
  bool runAsOwner(const std::vector<std::string> &argv);

  std::string dir_, bin_;
  std::string log_;
  bool asNobody_ = false;
  bool ready_ = false;
  bool running_ = false;
};

} // namespace qvl::test
