// The audit trail: every write, command line, acknowledgement and shelving that a person
// or a peer asked a service for, with who asked, through what, and what came of it. Each
// entry goes to the recorder's database (table audit) and, as one line, to standard error.
//
//   audit(id, t_ms, user, role, via, device, action, line, outcome, text)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/alarms/alarm_book.h"

struct sqlite3;

namespace qvl::alarms {

struct AuditEntry {
  int64_t id = 0;
  int64_t timeMs = 0;          // set by record() when 0
  std::string user;            // a token's name, an MQTT client, a login
  std::string role;            // viewer, operator, engineer; empty where roles do not apply
  std::string via;             // web, mqtt, python, cli
  int device = 0;
  std::string action;          // write, command, acknowledge, shelve, unshelve
  std::string line;            // the command line, or the alarm and its comment
  std::optional<int> outcome;  // the device's outcome; none when no reply came
  std::string text;            // the outcome's text or what failed
};

struct AuditQuery {
  int64_t fromMs = 0;
  int64_t toMs = INT64_MAX;
  std::optional<int> device;
  std::optional<std::string> user;
  size_t limit = 500; // the newest first
};

class AuditLog {
public:
  // Opens (making, when absent) the recorder's database at path; nullptr with a message
  // in error when it cannot.
  static std::unique_ptr<AuditLog> open(const std::string &path, Clock clock, std::string &error);
  ~AuditLog();
  AuditLog(const AuditLog &) = delete;
  AuditLog &operator=(const AuditLog &) = delete;

  // Writes the entry to the database and its line to standard error; false when the
  // database could not take it (the line is still written, saying so).
  bool record(AuditEntry entry);
  std::vector<AuditEntry> entries(const AuditQuery &q);

private:
  struct Impl;
  explicit AuditLog(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The entry as one line of text, as record() writes it to standard error (and the Python
// package writes its own): `audit 2026-12-15T14:00:00.000Z user="ann" role="operator"
// via="web" device=3 action="write" line="WRITE Valve 12" outcome=0 text="success"`.
// Texts are quoted with quotes, backslashes and control characters escaped, so that an
// entry is always one line and no text can forge a field.
std::string auditLine(const AuditEntry &e);
// A text with the escapes of auditLine() but without its quotes: one line, for tables.
std::string escapedText(const std::string &text);

// The entries the query selects, the newest first, read from a database opened by anyone
// (qvlrec reads it read-only). A database without the audit table has no entries. false
// with a message in error when the database cannot be read.
bool readAudit(sqlite3 *db, const AuditQuery &q, std::vector<AuditEntry> &out, std::string &error);

} // namespace qvl::alarms
