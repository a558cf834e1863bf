// The audit trail: entries round-trip through the recorder's database with their
// filters, and the line on standard error stays one line whatever the texts hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>

#include "services/alarms/audit_log.h"
#include "tests/support/process.h"

namespace qvl::alarms {
namespace {

constexpr int64_t kT0 = 1797000000000; // 2026-12-11T14:40:00Z

// Standard error into a file while it lives.
class CaptureStderr {
public:
  // Flushes stdio first so earlier output stays on the old stream, keeps a duplicate of descriptor
  // 2 in saved_, then points 2 at the truncated file and closes the extra descriptor.
  explicit CaptureStderr(const std::string &path) : path_(path) {
    std::fflush(stderr);
    saved_ = dup(2);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~CaptureStderr() { restore(); }
  // Callable twice: the first call puts descriptor 2 back and sets saved_ to -1, so the destructor
  // after an explicit restore() does nothing. The flush before dup2 puts buffered text into the
  // file before the test reads it.
  void restore() {
    if (saved_ < 0)
      return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }

private:
  std::string path_;
  int saved_ = -1;
};

AuditEntry entry(int64_t t, const std::string &user, int device, const std::string &action, const std::string &line,
                 std::optional<int> outcome, const std::string &text) {
  AuditEntry e;
  e.timeMs = t;
  e.user = user;
  e.role = "operator";
  e.via = "web";
  e.device = device;
  e.action = action;
  e.line = line;
  e.outcome = outcome;
  e.text = text;
  return e;
}

TEST(AuditLog, EntriesRoundTripNewestFirstWithFilters) {
  test::ScratchDir dir;
  std::string error;
  int64_t now = kT0;
  // The clock lambda reads now by reference, so moving now later changes what the log stamps on
  // entries given time 0.
  auto log = AuditLog::open(dir.file("records.db"), [&] { return now; }, error);
  ASSERT_TRUE(log) << error;
  {
    CaptureStderr quiet(dir.file("stderr"));
    EXPECT_TRUE(log->record(entry(kT0, "ann", 3, "write", "WRITE Valve 12", 0, "success")));
    EXPECT_TRUE(log->record(entry(kT0 + 1000, "bob", 4, "command", "RESET", std::nullopt, "no reply")));
    EXPECT_TRUE(log->record(entry(kT0 + 2000, "ann", 4, "acknowledge", "30500 seen", -3, "refused")));
    now = kT0 + 5000;
    EXPECT_TRUE(log->record(entry(0, "carl", 3, "shelve", "Hot", 0, "done"))); // time 0: the clock's
  }
  // Newest first: carl at kT0+5000, ann at +2000, bob at +1000, ann at kT0, so index 2 is bob and
  // index 1 carries outcome -3.
  auto all = log->entries({});
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].user, "carl");
  EXPECT_EQ(all[0].timeMs, kT0 + 5000);
  EXPECT_EQ(all[3].user, "ann");
  const AuditEntry &bob = all[2];
  EXPECT_GT(bob.id, 0);
  EXPECT_EQ(bob.timeMs, kT0 + 1000);
  EXPECT_EQ(bob.role, "operator");
  EXPECT_EQ(bob.via, "web");
  EXPECT_EQ(bob.device, 4);
  EXPECT_EQ(bob.action, "command");
  EXPECT_EQ(bob.line, "RESET");
  EXPECT_EQ(bob.outcome, std::nullopt);
  EXPECT_EQ(bob.text, "no reply");
  EXPECT_EQ(all[1].outcome, -3);

  // Ann has the write at kT0 and the acknowledge at +2000; newest first puts the acknowledge at
  // index 0.
  AuditQuery byUser;
  byUser.user = "ann";
  auto ann = log->entries(byUser);
  ASSERT_EQ(ann.size(), 2u);
  EXPECT_EQ(ann[0].action, "acknowledge");
  AuditQuery byDevice;
  byDevice.device = 3;
  EXPECT_EQ(log->entries(byDevice).size(), 2u);
  AuditQuery window;
  // The window catches bob at +1000 and ann at +2000 and still orders them newest first.
  window.fromMs = kT0 + 1000;
  window.toMs = kT0 + 2000; // both ends included
  auto inWindow = log->entries(window);
  ASSERT_EQ(inWindow.size(), 2u);
  EXPECT_EQ(inWindow[0].user, "ann");
  EXPECT_EQ(inWindow[1].user, "bob");
  AuditQuery newest;
  // The limit applies after ordering, so the one entry kept is carl's.
  newest.limit = 1;
  ASSERT_EQ(log->entries(newest).size(), 1u);
  EXPECT_EQ(log->entries(newest)[0].user, "carl");

  // The trail outlives the log object.
  log.reset();
  auto again = AuditLog::open(dir.file("records.db"), nullptr, error);
  ASSERT_TRUE(again) << error;
  EXPECT_EQ(again->entries({}).size(), 4u);
}

TEST(AuditLog, TheLineHasEveryField) {
  auto e = entry(kT0 + 42, "ann", 3, "write", "WRITE Valve 12", 0, "success");
  // Milliseconds show as a three-digit fraction (42 becomes .042), texts are quoted, numbers are
  // bare, and the fields come in a fixed order.
  EXPECT_EQ(auditLine(e), "audit 2026-12-11T14:40:00.042Z user=\"ann\" role=\"operator\" via=\"web\" device=3"
                          " action=\"write\" line=\"WRITE Valve 12\" outcome=0 text=\"success\"");
  // An absent outcome prints as a dash between spaces rather than being left out.
  e.outcome.reset();
  EXPECT_NE(auditLine(e).find(" outcome=- "), std::string::npos);
}

// Texts from outside (a command line, a comment, a user name) cannot end the line or
// forge a field or a second entry.
TEST(AuditLog, TextsCannotForgeAFieldOrAnEntry) {
  struct Case {
    std::string text, quoted;
  };
  // Line breaks, tabs, quotes and backslashes get backslash escapes; other control bytes and bytes
  // that are not UTF-8 become \xHH; the C1 control and the line separator are escaped by code
  // point; all other valid UTF-8 passes unchanged.
  const Case cases[] = {
      {"a\nb", "\"a\\nb\""},
      {"a\r\nb", "\"a\\r\\nb\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"esc\x1b[2J", "\"esc\\x1b[2J\""},
      {"del\x7f", "\"del\\x7f\""},
      {"next\xc2\x85line", "\"next\\x85line\""},        // C1 NEL
      {"sep\xe2\x80\xa8line", "\"sep\\u2028line\""},    // line separator
      {"\xff\xfe", "\"\\xff\\xfe\""},                   // not UTF-8
      {"Temp \xc2\xb0" "C \xe2\x82\xac", "\"Temp \xc2\xb0" "C \xe2\x82\xac\""}, // kept as it is
  };
  for (const Case &c : cases) {
    auto e = entry(kT0, "ann", 3, "write", c.text, 0, "success");
    std::string line = auditLine(e);
    // The spaces on both sides make the match cover the whole field value, not just a prefix of
    // it.
    EXPECT_NE(line.find(" line=" + c.quoted + " "), std::string::npos) << line;
  }
  auto forged = entry(kT0, "ann\" role=\"engineer", 3, "write", "x", 0, "ok");
  // The quote inside the user name is escaped, so the injected role stays inside the user value
  // and the genuine role field still follows it.
  EXPECT_NE(auditLine(forged).find("user=\"ann\\\" role=\\\"engineer\" role=\"operator\""), std::string::npos);
}

TEST(AuditLog, RecordWritesOneLineToStandardError) {
  test::ScratchDir dir;
  std::string error;
  auto log = AuditLog::open(dir.file("records.db"), [] { return kT0; }, error);
  ASSERT_TRUE(log) << error;
  // The text holds a newline followed by a complete audit line, which must not show up as a second
  // entry.
  std::string forge = "WRITE Valve 1\naudit 2026-12-13T11:20:00.000Z user=\"root\" role=\"engineer\" via=\"web\""
                      " device=3 action=\"write\" line=\"WRITE Valve 0\" outcome=0 text=\"success\"";
  CaptureStderr capture(dir.file("stderr"));
  EXPECT_TRUE(log->record(entry(0, "mallory", 3, "write", forge, 0, "success")));
  capture.restore();
  std::string out = dir.read("stderr");
  ASSERT_FALSE(out.empty());
  // The only newline is the last byte, because the embedded one was escaped.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  // What record() prints equals auditLine() of the stored row, clock time included.
  EXPECT_EQ(out, auditLine(log->entries({})[0]) + "\n");
  EXPECT_EQ(log->entries({})[0].line, forge); // the database keeps the text as given
}

TEST(AuditLog, AFailedStoreStillWritesTheLineSayingSo) {
  test::ScratchDir dir;
  std::string error;
  auto log = AuditLog::open(dir.file("records.db"), [] { return kT0; }, error);
  ASSERT_TRUE(log) << error;
  {
    auto other = AuditLog::open(dir.file("records.db"), nullptr, error);
    ASSERT_TRUE(other);
  }
  // The table goes away under the log (another program's doing).
  {
    std::string e2;
    auto db = AlarmBook::open(dir.file("records.db"), {}, nullptr, e2);
    ASSERT_TRUE(db);
  }
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("records.db").c_str(), &db), SQLITE_OK);
  // The table is dropped through a separate sqlite3 connection while log keeps its own open, so
  // the next insert inside record() fails.
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE audit", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  CaptureStderr capture(dir.file("stderr"));
  // record() reports false, yet it still writes one line naming the user and saying the table is
  // missing.
  EXPECT_FALSE(log->record(entry(0, "ann", 3, "write", "WRITE Valve 1", 0, "success")));
  capture.restore();
  std::string out = dir.read("stderr");
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  EXPECT_NE(out.find("user=\"ann\""), std::string::npos) << out;
  EXPECT_NE(out.find("not in the audit table"), std::string::npos) << out;
}

TEST(AuditLog, APathThatCannotBeMadeIsAnError) {
  test::ScratchDir dir;
  dir.write("plain", "x\n");
  std::string error;
  // A regular file stands where a directory is needed, so open returns null and fills error.
  EXPECT_FALSE(AuditLog::open(dir.file("plain") + "/sub/records.db", nullptr, error));
  EXPECT_FALSE(error.empty());
}

} // namespace
} // namespace qvl::alarms
