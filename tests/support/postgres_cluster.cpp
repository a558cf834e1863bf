/*
 * Builds a private PostgreSQL cluster in a mkdtemp directory: initdb, appended server settings,
 * pg_ctl start, then a "qvl" database. initdb and pg_ctl go through runAsOwner, so they run as
 * nobody when the process is root. Any failed step returns early from the constructor, which
 * leaves ready() false and the reason in log_. exec, query and count each open a fresh libpq
 * connection from uri() and close it before returning.
 */
#include "tests/support/postgres_cluster.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/process.h"

namespace qvl::test {

namespace {

// The directory of initdb and pg_ctl: Debian keeps them under /usr/lib/postgresql/N/bin.
std::string serverBin() {
  std::error_code ec;
  std::string best;
  // Because ec is passed, a missing /usr/lib/postgresql ends the loop at once and leaves best
  // empty, so callers fall back to bare program names. Among the versions that have initdb, the
  // greatest path by string comparison wins.
  for (const auto &entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    std::string bin = entry.path().string() + "/bin";
    if (std::filesystem::exists(bin + "/initdb") && bin > best)
      best = bin;
  }
  return best;
}

} // namespace

PostgresCluster::PostgresCluster() {
  // mkdtemp fills the X's in place, so pattern becomes the created path. On failure dir_ stays
  // empty, and the destructor removes nothing.
  char pattern[] = "/tmp/qvl-pg-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    log_ = "cannot make a scratch directory";
    return;
  }
  dir_ = pattern;
  bin_ = serverBin();
  std::string initdb = bin_.empty() ? "initdb" : bin_ + "/initdb";
  asNobody_ = geteuid() == 0;
  if (asNobody_) {
    passwd *nobody = getpwnam("nobody");
    // nobody must own the directory, because initdb, running as nobody, creates data inside it,
    // and the server makes its socket there.
    if (nobody == nullptr || chown(dir_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
      log_ = "cannot give the scratch directory to nobody";
      return;
    }
  }
  if (!runAsOwner({initdb, "-D", dir_ + "/data", "-U", "qvl", "--auth=trust", "-E", "UTF8", "--no-locale",
                   "--no-sync"}))
    return;
  {
    std::ofstream conf(dir_ + "/data/postgresql.conf", std::ios::app);
    // These settings are appended after initdb's defaults, and a later setting in postgresql.conf
    // overrides an earlier one. The block closes the stream so the file is flushed before the
    // server reads it.
    conf << "listen_addresses = ''\nunix_socket_directories = '" << dir_ << "'\nport = 5432\n"
         << "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\nshared_buffers = 16MB\n"
         << "max_connections = 40\nlog_min_messages = warning\n";
  }
  if (!start())
    return;
  std::string error;
  ready_ = createDatabase("qvl", error);
  if (!ready_)
    log_ += "CREATE DATABASE qvl: " + error + "\n";
}

PostgresCluster::~PostgresCluster() {
  if (running_)
    stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool PostgresCluster::runAsOwner(const std::vector<std::string> &argv) {
  std::vector<std::string> full;
  if (asNobody_)
    full = {"/usr/sbin/runuser", "-u", "nobody", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  std::string out, err;
  int rc = run(full, "", out, err);
  if (rc != 0) {
    // run() gives -1 when the program could not be started or did not exit normally, so rc is
    // either that or the exit code.
    log_ += argv[0] + " failed (" + std::to_string(rc) + "):\n" + out + err;
    return false;
  }
  return true;
}

bool PostgresCluster::start() {
  std::string pgctl = bin_.empty() ? "pg_ctl" : bin_ + "/pg_ctl";
  running_ = runAsOwner({pgctl, "-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-t", "120", "start"});
  return running_;
}

bool PostgresCluster::stop() {
  std::string pgctl = bin_.empty() ? "pg_ctl" : bin_ + "/pg_ctl";
  bool ok = runAsOwner({pgctl, "-D", dir_ + "/data", "-w", "-t", "120", "-m", "immediate", "stop"});
  // A failed stop leaves running_ as it was, so the destructor tries to stop the server again.
  running_ = running_ && !ok;
  return ok;
}

std::string PostgresCluster::log() const {
  std::ifstream in(dir_ + "/server.log");
  std::stringstream s;
  s << in.rdbuf();
  // Without a server.log the stream reads nothing, and only log_ is returned.
  return log_ + s.str();
}

std::string PostgresCluster::uri(const std::string &database) const {
  return "postgresql:///" + database + "?host=" + dir_ + "&port=5432&user=qvl";
}

bool PostgresCluster::createDatabase(const std::string &name, std::string &error) {
  // Connects to the "postgres" database, because the database being made does not exist yet.
  return exec("postgres", "CREATE DATABASE \"" + name + "\"", error);
}

bool PostgresCluster::exec(const std::string &database, const std::string &sql, std::string &error) const {
  PGconn *conn = PQconnectdb(uri(database).c_str());
  bool ok = PQstatus(conn) == CONNECTION_OK;
  if (ok) {
    PGresult *r = PQexec(conn, sql.c_str());
    // When sql holds several statements, PQexec reports only the last result; a statement
    // returning rows counts as success too.
    ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok)
      error = PQresultErrorMessage(r);
    PQclear(r);
  } else {
    error = PQerrorMessage(conn);
  }
  PQfinish(conn);
  return ok;
}

std::string PostgresCluster::query(const std::string &database, const std::string &sql) const {
  PGconn *conn = PQconnectdb(uri(database).c_str());
  std::string out;
  if (PQstatus(conn) != CONNECTION_OK) {
    out = std::string("<error: ") + PQerrorMessage(conn) + ">";
  } else {
    PGresult *r = PQexec(conn, sql.c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK)
      out = std::string("<error: ") + PQresultErrorMessage(r) + ">";
    else if (PQntuples(r) == 0)
      out = "<none>";
    else
      out = PQgetisnull(r, 0, 0) ? "<null>" : PQgetvalue(r, 0, 0);
    PQclear(r);
  }
  PQfinish(conn);
  return out;
}

int64_t PostgresCluster::count(const std::string &database, const std::string &sql) const {
  std::string text = query(database, sql);
  char *end = nullptr;
  long long n = std::strtoll(text.c_str(), &end, 10);
  return end != text.c_str() && *end == '\0' ? n : -1;
}

} // namespace qvl::test
