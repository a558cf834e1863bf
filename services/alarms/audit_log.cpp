/*
 * Turns audit entries into single escaped text lines and keeps them in the audit table of the
 * alarm database. AuditLog::open gets the database through openAlarmDatabase and takes a clock,
 * falling back to systemMs. record stamps a missing time and inserts under the mutex. It then
 * writes the line to standard error whether or not the insert worked. entries and readAudit query
 * the table newest first, with optional device and user filters. quoted and escapedText keep user
 * text from breaking a line or imitating a field.
 */
#include "services/alarms/audit_log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "services/alarms/store.h"

namespace qvl::alarms {
namespace {

// text in double quotes, with the quote, the backslash and every control character
// escaped (C0, DEL, C1 and the line and paragraph separators; a byte that is not UTF-8
// as \xNN), so that no text can end the line or forge a field.
std::string quoted(const std::string &text) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // One UTF-8 sequence, whole, unless it is a C1 control or U+2028/U+2029.
      size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
      // A sequence cut off by the end of the text, or with a byte not of the form 10xxxxxx, is not
      // whole. Only its lead byte is escaped, and the bytes after it are handled one by one on
      // later turns.
      bool whole = n > 0 && i + n <= text.size();
      for (size_t k = 1; whole && k < n; ++k)
        whole = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
      if (!whole) {
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
        continue;
      }
      unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
      unsigned char c2 = n > 2 ? static_cast<unsigned char>(text[i + 2]) : 0;
      // C2 80 to C2 9F encode the C1 controls; they are written as \x plus the second byte, so C2
      // 85 becomes \x85.
      if (c == 0xc2 && c1 < 0xa0) {
        std::snprintf(buf, sizeof buf, "\\x%02x", c1);
        out += buf;
      } else if (c == 0xe2 && c1 == 0x80 && (c2 == 0xa8 || c2 == 0xa9)) {
        std::snprintf(buf, sizeof buf, "\\u%04x", 0x2000 + (c2 - 0x80));
        out += buf;
      } else {
        out.append(text, i, n);
      }
      // Skips the rest of the sequence; the loop's own ++i steps past its last byte.
      i += n - 1;
    }
  }
  out += '"';
  return out;
}

// Formats milliseconds since the epoch as UTC with three decimals: 1500 gives
// 1970-01-01T00:00:01.500Z.
std::string isoTime(int64_t ms) {
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

} // namespace

// Drops the first and last characters, the quotes that quoted() always adds.
std::string escapedText(const std::string &text) {
  std::string q = quoted(text);
  return q.substr(1, q.size() - 2);
}

std::string auditLine(const AuditEntry &e) {
  return "audit " + isoTime(e.timeMs) + " user=" + quoted(e.user) + " role=" + quoted(e.role) + " via=" + quoted(e.via) +
         " device=" + std::to_string(e.device) + " action=" + quoted(e.action) + " line=" + quoted(e.line) +
         " outcome=" + (e.outcome ? std::to_string(*e.outcome) : std::string("-")) + " text=" + quoted(e.text);
}

struct AuditLog::Impl {
  sqlite3 *db = nullptr;
  Clock clock;
  std::mutex mutex;
  ~Impl() { sqlite3_close(db); }
};

std::unique_ptr<AuditLog> AuditLog::open(const std::string &path, Clock clock, std::string &error) {
  auto impl = std::make_unique<Impl>();
  impl->db = openAlarmDatabase(path, error);
  if (!impl->db)
    return nullptr;
  impl->clock = clock ? std::move(clock) : Clock(systemMs);
  return std::unique_ptr<AuditLog>(new AuditLog(std::move(impl)));
}

AuditLog::AuditLog(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AuditLog::~AuditLog() = default;

// The entry is taken by value so record can fill in timeMs and id before the line is built; id
// stays 0 when the insert fails.
bool AuditLog::record(AuditEntry e) {
  if (e.timeMs == 0)
    e.timeMs = impl_->clock();
  std::string failure;
  {
    // The lock covers the insert and the last_insert_rowid read together, so the id read belongs
    // to this insert; the write to standard error happens outside the lock.
    std::lock_guard lock(impl_->mutex);
    Statement s(impl_->db, "INSERT INTO audit (t_ms, user, role, via, device, action, line, outcome, text)"
                           " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    s.bind(e.timeMs).bind(e.user).bind(e.role).bind(e.via).bind(int64_t(e.device)).bind(e.action).bind(e.line);
    s.bind(e.outcome ? std::optional<int64_t>(*e.outcome) : std::nullopt).bind(e.text);
    if (s.run())
      e.id = sqlite3_last_insert_rowid(impl_->db);
    else
      failure = s.error();
  }
  std::string line = auditLine(e);
  // A failed insert adds one more quoted field, so the entry still reaches standard error along
  // with the reason it is missing from the table.
  if (!failure.empty())
    line += " stored=" + quoted("not in the audit table: " + failure);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return failure.empty();
}

// Read errors are dropped here: a failure yields the rows read before it, possibly none.
std::vector<AuditEntry> AuditLog::entries(const AuditQuery &q) {
  std::lock_guard lock(impl_->mutex);
  std::vector<AuditEntry> out;
  std::string error;
  readAudit(impl_->db, q, out, error);
  return out;
}

bool readAudit(sqlite3 *db, const AuditQuery &q, std::vector<AuditEntry> &out, std::string &error) {
  // A missing table is not an error: hasTable leaves error empty, so this returns true with no
  // entries; a failed check returns false with its message.
  if (!hasTable(db, "audit", error))
    return error.empty();
  std::string sql = "SELECT id, t_ms, user, role, via, device, action, line, outcome, text FROM audit"
                    " WHERE t_ms >= ? AND t_ms <= ?";
  if (q.device)
    sql += " AND device = ?";
  if (q.user)
    sql += " AND user = ?";
  // Entries with the same time are ordered by id, the later insert first.
  sql += " ORDER BY t_ms DESC, id DESC LIMIT ?";
  Statement s(db, sql);
  // Binds fill placeholders in call order, so the device and user binds must follow the order in
  // which their clauses were added above.
  s.bind(q.fromMs).bind(q.toMs);
  if (q.device)
    s.bind(int64_t(*q.device));
  if (q.user)
    s.bind(*q.user);
  s.bind(limitOf(q.limit));
  while (s.step()) {
    AuditEntry e;
    e.id = s.integer(0);
    e.timeMs = s.integer(1);
    e.user = s.text(2);
    e.role = s.text(3);
    e.via = s.text(4);
    e.device = static_cast<int>(s.integer(5));
    e.action = s.text(6);
    e.line = s.text(7);
    // A NULL outcome column stays an empty optional rather than becoming 0.
    if (auto o = s.maybeInteger(8))
      e.outcome = static_cast<int>(*o);
    e.text = s.text(9);
    out.push_back(std::move(e));
  }
  if (!s.ok()) {
    error = s.error();
    return false;
  }
  return true;
}

} // namespace qvl::alarms
