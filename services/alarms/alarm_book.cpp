/*
 * Keeps each device's alarms in the recorder's sqlite database behind one mutex, so every public
 * call runs alone on the shared connection. Impl::move is the single path by which an alarm
 * changes: it updates the alarm row and appends a journal row, inside a transaction the caller has
 * begun. observe reconciles a device's list of tripped monitors against the stored rows, the
 * operator actions go through Impl::act, and the readers first bring back shelvings whose time is
 * up. A failure leaves its reason in Impl::error for error() to report.
 */
#include "services/alarms/alarm_book.h"

#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "services/alarms/store.h"

namespace qvl::alarms {
namespace {

// The order here must match the indices alarmAt reads; rows pastes this list into every SELECT it
// builds.
const char *const kAlarmColumns = "device, monitor, name, input, kind, lim, value, state, active, since_ms, changed_ms,"
                                  " shelved_until_ms, user, comment";

// Reads a row selected with kAlarmColumns; a state name stateNamed does not know reads as normal.
Alarm alarmAt(const Statement &s) {
  Alarm a;
  a.device = static_cast<int>(s.integer(0));
  a.monitor = s.text(1);
  a.name = s.text(2);
  a.input = s.text(3);
  a.kind = s.text(4);
  a.limit = s.real(5);
  a.value = s.real(6);
  a.state = stateNamed(s.text(7)).value_or(State::kNormal);
  a.active = s.integer(8) != 0;
  a.sinceMs = s.integer(9);
  a.changedMs = s.integer(10);
  a.shelvedUntilMs = s.maybeInteger(11);
  a.user = s.text(12);
  a.comment = s.text(13);
  return a;
}

} // namespace

int64_t systemMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const char *outcomeText(Outcome o) {
  switch (o) {
  case Outcome::kDone: return "done";
  case Outcome::kUnknownAlarm: return "no such alarm of the device has been seen";
  case Outcome::kNotApplicable: return "the alarm's state does not take this action";
  case Outcome::kBadDuration: return "a shelving lasts above 0 and at most the longest allowed";
  case Outcome::kStoreFailed: return "the database could not be written";
  }
  // Reached only for a value outside the listed cases.
  return "?";
}

// Owns the connection, closing it on destruction; error keeps the newest failure for
// AlarmBook::error.
struct AlarmBook::Impl {
  sqlite3 *db;
  Clock clock;
  std::mutex mutex;
  std::string error;

  ~Impl() { sqlite3_close(db); }

  bool fail(const std::string &why) {
    error = why;
    return false;
  }

  // The alarms that match where (after WHERE), with args bound in order.
  template <typename... Args> bool rows(std::vector<Alarm> &out, const std::string &where, const Args &...args) {
    // where is pasted in as SQL text, so it may carry an ORDER BY (alarms() relies on that); only
    // args go in as bound parameters.
    Statement s(db, std::string("SELECT ") + kAlarmColumns + " FROM alarm WHERE " + where);
    (s.bind(args), ...);
    while (s.step())
      out.push_back(alarmAt(s));
    return s.ok() || fail(s.error());
  }

  // Applies event to the alarm: false on a failed write. moved is set when its state or
  // condition changed (the alarm then holds what it became).
  bool move(Alarm &a, Event event, bool active, int64_t now, bool &moved, const std::string &user = "",
            const std::string &comment = "", std::optional<int64_t> shelvedUntil = std::nullopt) {
    // Nothing is written, not even a journal row, when next gives no new state and the condition
    // stays as it was.
    State before = a.state;
    std::optional<State> after = next(before, event, active);
    moved = after || a.active != active;
    if (!moved)
      return true;
    State state = after.value_or(before);
    // sinceMs moves only with the state: an alarm whose condition changes while its state stays
    // keeps its old sinceMs.
    int64_t since = state != before ? now : a.sinceMs;
    std::optional<int64_t> until;
    // Any state other than shelved writes a null shelved_until_ms, so leaving the shelf clears the
    // deadline.
    if (state == State::kShelved)
      until = event == Event::kShelve ? shelvedUntil : a.shelvedUntilMs; // a trip or clear keeps its shelving
    bool byPerson = event == Event::kAcknowledge || event == Event::kShelve;
    // Only acknowledge and shelve replace the stored user and comment; the journal row still
    // records the user and comment passed in, empty for device events.
    std::string who = byPerson ? user : a.user, note = byPerson ? comment : a.comment;
    Statement update(db, "UPDATE alarm SET state = ?, active = ?, since_ms = ?, changed_ms = ?, shelved_until_ms = ?,"
                         " user = ?, comment = ? WHERE device = ? AND monitor = ?");
    update.bind(std::string(stateName(state))).bind(int64_t(active)).bind(since).bind(now).bind(until).bind(who).bind(
        note).bind(int64_t(a.device)).bind(a.monitor);
    if (!update.run())
      return fail(update.error());
    Statement journal(db, "INSERT INTO alarm_journal (t_ms, device, monitor, name, event, from_state, to_state, active,"
                          " value, lim, user, comment) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    journal.bind(now).bind(int64_t(a.device)).bind(a.monitor).bind(a.name).bind(std::string(eventName(event)))
        .bind(std::string(stateName(before))).bind(std::string(stateName(state))).bind(int64_t(active)).bind(a.value)
        .bind(a.limit).bind(user).bind(comment);
    if (!journal.run())
      return fail(journal.error());
    // The copy in memory changes only after both writes succeed, so a failed write leaves a as it
    // was read.
    a.state = state;
    a.active = active;
    a.sinceMs = since;
    a.changedMs = now;
    a.shelvedUntilMs = until;
    a.user = who;
    a.comment = note;
    return true;
  }

  // Needs the caller's open transaction; each due alarm keeps its condition and stops at the first
  // failed write.
  bool expire(int64_t now, std::vector<Alarm> &expired) {
    std::vector<Alarm> due;
    if (!rows(due, "state = 'shelved' AND shelved_until_ms IS NOT NULL AND shelved_until_ms <= ?", now))
      return false;
    for (auto &a : due) {
      bool moved = false;
      if (!move(a, Event::kExpire, a.active, now, moved))
        return false;
      if (moved)
        expired.push_back(a);
    }
    return true;
  }

  // Brings back the shelvings whose time is up, in a transaction of its own; a read
  // tells first whether any is, so that the common call takes no write lock.
  bool expireIfDue(std::vector<Alarm> &expired) {
    int64_t now = clock();
    Statement due(db, "SELECT 1 FROM alarm WHERE state = 'shelved' AND shelved_until_ms IS NOT NULL"
                      " AND shelved_until_ms <= ? LIMIT 1");
    due.bind(now);
    // step is false both when no row is due and on error; ok() tells the two apart.
    bool any = due.step();
    if (!due.ok()) {
      fail(due.error());
      return false;
    }
    if (!any)
      return true;
    Transaction t(db);
    if (!t.begun() || !expire(now, expired) || !t.commit()) {
      storeFailed();
      return false;
    }
    return true;
  }

  // The device's alarms are as tripped says, with the same names, inputs and kinds, and
  // no shelving is due: nothing to write.
  bool unchanged(int device, const std::vector<Tripped> &tripped) {
    std::vector<Alarm> known;
    // One read covers this device's rows and any due shelving of any device, because observe would
    // expire those too before writing.
    int64_t nowMs = clock();
    if (!rows(known, "device = ? OR (state = 'shelved' AND shelved_until_ms IS NOT NULL AND shelved_until_ms <= ?)",
              int64_t(device), nowMs))
      return false;
    std::map<std::string, const Tripped *> now;
    for (auto &t : tripped)
      now.emplace(t.monitor, &t);
    size_t matched = 0;
    for (auto &a : known) {
      // A row of another device is in the result only because its shelving is due.
      if (a.device != device || (a.state == State::kShelved && a.shelvedUntilMs && *a.shelvedUntilMs <= nowMs))
        return false; // a shelving is due
      auto it = now.find(a.monitor);
      if (it == now.end()) {
        if (a.active)
          return false;
        continue;
      }
      const Tripped &t = *it->second;
      // The stored limit is compared only when the device reported one, matching the coalesce in
      // observe's update; value is never compared, so a new reading alone writes nothing.
      if (!a.active || a.name != t.name || a.input != t.input || a.kind != t.kind ||
          (t.limit && a.limit != t.limit))
        return false;
      ++matched;
    }
    // Every listed monitor must have matched an active row. Example: tripped lists 30400 and 30401
    // while only 30400 is stored active, so matched is 1 against 2 and observe goes on to insert
    // 30401.
    return matched == now.size();
  }

  // The alarm named by its monitor's full number, else by its name (without regard to case).
  std::optional<Alarm> find(int device, const std::string &alarm, bool &failed) {
    std::vector<Alarm> found;
    // The exact monitor number is tried first, then a case-insensitive name; rows with empty names
    // never match, and when several names match, the first row returned is used.
    failed = !rows(found, "device = ? AND monitor = ?", int64_t(device), alarm) ||
             (found.empty() && !rows(found, "device = ? AND name <> '' AND lower(name) = lower(?)", int64_t(device), alarm));
    if (failed || found.empty())
      return std::nullopt;
    return found.front();
  }

  Outcome act(int device, const std::string &alarm, Event event, const std::string &user, const std::string &comment,
              std::optional<int64_t> durationMs, int64_t maxShelveMs, Alarm *after) {
    std::lock_guard lock(mutex);
    Transaction t(db);
    if (!t.begun())
      return storeFailed();
    int64_t now = clock();
    std::vector<Alarm> expired;
    if (!expire(now, expired))
      return Outcome::kStoreFailed;
    // Whatever comes of the action, the expiries stand.
    auto refuse = [&](Outcome o) { return t.commit() ? o : storeFailed(); };
    // The duration is checked before any lookup. With the default of 28800000 ms, a shelving of 0
    // or of 28800001 is refused.
    if (event == Event::kShelve && (!durationMs || *durationMs <= 0 || *durationMs > maxShelveMs))
      return refuse(Outcome::kBadDuration);
    bool failed = false;
    auto a = find(device, alarm, failed);
    if (failed)
      return Outcome::kStoreFailed;
    if (!a)
      return refuse(Outcome::kUnknownAlarm);
    // Filled before the check, so a caller refused with NotApplicable still sees the alarm's
    // current state.
    if (after)
      *after = *a;
    // Checked here so that an action the state does not take is reported, rather than move quietly
    // writing nothing and act returning Done.
    if (!next(a->state, event, a->active))
      return refuse(Outcome::kNotApplicable);
    bool moved = false;
    std::optional<int64_t> until;
    // Only shelve passes a duration, so other actions leave until empty.
    if (durationMs)
      until = now + *durationMs;
    if (!move(*a, event, a->active, now, moved, user, comment, until))
      return Outcome::kStoreFailed;
    if (!t.commit())
      return storeFailed();
    if (after)
      *after = *a;
    return Outcome::kDone;
  }

  Outcome storeFailed() {
    fail(sqlite3_errmsg(db));
    return Outcome::kStoreFailed;
  }
};

std::unique_ptr<AlarmBook> AlarmBook::open(const std::string &path, Options options, Clock clock, std::string &error) {
  sqlite3 *db = openAlarmDatabase(path, error);
  if (!db)
    return nullptr;
  // An empty clock falls back to the system wall clock.
  return std::unique_ptr<AlarmBook>(new AlarmBook(db, options, clock ? std::move(clock) : Clock(systemMs)));
}

AlarmBook::AlarmBook(sqlite3 *db, Options options, Clock clock)
    : impl_(std::make_unique<Impl>()), options_(options) {
  impl_->db = db;
  impl_->clock = std::move(clock);
}

AlarmBook::~AlarmBook() = default;

std::vector<Alarm> AlarmBook::observe(int device, const std::vector<Tripped> &tripped) {
  Impl &m = *impl_;
  std::lock_guard lock(m.mutex);
  std::vector<Alarm> changed;
  // Most polls change nothing: told so by a read, they take no write lock (which the
  // recorder's writes on the same file would wait for) and write nothing.
  if (m.unchanged(device, tripped))
    return {};
  Transaction t(m.db);
  if (!t.begun()) {
    m.fail(sqlite3_errmsg(m.db));
    return {};
  }
  int64_t now = m.clock();
  if (!m.expire(now, changed))
    return {};
  // A monitor listed twice is handled once, with its first entry.
  std::set<std::string> seen;
  for (auto &trip : tripped) {
    if (!seen.insert(trip.monitor).second)
      continue;
    // A monitor seen for the first time gets a normal, inactive row; the update then refreshes its
    // description, keeping the stored limit and value when the device gave none.
    Statement insert(m.db, "INSERT INTO alarm (device, monitor, state, active, since_ms, changed_ms)"
                           " VALUES (?, ?, 'normal', 0, ?, ?) ON CONFLICT (device, monitor) DO NOTHING");
    insert.bind(int64_t(device)).bind(trip.monitor).bind(now).bind(now);
    Statement update(m.db, "UPDATE alarm SET name = ?, input = ?, kind = ?, lim = coalesce(?, lim),"
                           " value = coalesce(?, value) WHERE device = ? AND monitor = ?");
    update.bind(trip.name).bind(trip.input).bind(trip.kind).bind(trip.limit).bind(trip.value).bind(int64_t(device)).bind(
        trip.monitor);
    if (!insert.run() || !update.run()) {
      m.fail(sqlite3_errmsg(m.db));
      return {};
    }
    std::vector<Alarm> found;
    // Read back so that move starts from the stored state, not from the tripped entry.
    if (!m.rows(found, "device = ? AND monitor = ?", int64_t(device), trip.monitor) || found.empty())
      return {};
    bool moved = false;
    if (!m.move(found.front(), Event::kTrip, true, now, moved))
      return {};
    if (moved)
      changed.push_back(found.front());
  }
  std::vector<Alarm> active;
  // Read after the trips: each active alarm the device did not list now clears.
  if (!m.rows(active, "device = ? AND active = 1", int64_t(device)))
    return {};
  for (auto &a : active) {
    if (seen.count(a.monitor))
      continue;
    bool moved = false;
    if (!m.move(a, Event::kClear, false, now, moved))
      return {};
    if (moved)
      changed.push_back(a);
  }
  if (!t.commit()) {
    m.fail(sqlite3_errmsg(m.db));
    return {};
  }
  // On any failure above, the result is empty with error set, even for changes made before the
  // failure.
  return changed;
}

Outcome AlarmBook::acknowledge(int device, const std::string &alarm, const std::string &user,
                               const std::string &comment, Alarm *after) {
  return impl_->act(device, alarm, Event::kAcknowledge, user, comment, std::nullopt, options_.maxShelveMs, after);
}

Outcome AlarmBook::shelve(int device, const std::string &alarm, int64_t durationMs, const std::string &user,
                          const std::string &comment, Alarm *after) {
  return impl_->act(device, alarm, Event::kShelve, user, comment, durationMs, options_.maxShelveMs, after);
}

Outcome AlarmBook::unshelve(int device, const std::string &alarm, const std::string &user, const std::string &comment,
                            Alarm *after) {
  return impl_->act(device, alarm, Event::kUnshelve, user, comment, std::nullopt, options_.maxShelveMs, after);
}

std::vector<Alarm> AlarmBook::expire() {
  Impl &m = *impl_;
  std::lock_guard lock(m.mutex);
  std::vector<Alarm> expired;
  // A failure here shows only through error(); the result is then empty.
  m.expireIfDue(expired);
  return expired;
}

std::vector<Alarm> AlarmBook::alarms(std::optional<int> device, bool all) {
  Impl &m = *impl_;
  std::lock_guard lock(m.mutex);
  std::vector<Alarm> expired, out;
  if (!m.expireIfDue(expired))
    return {};
  // "?1 = ?1" keeps one placeholder in the statement, so the single bind below fits both forms;
  // with no device, the bound 0 matches itself.
  std::string where = device ? "device = ?" : "?1 = ?1";
  if (!all)
    where += " AND state <> 'normal'";
  where += " ORDER BY device, monitor";
  if (!m.rows(out, where, int64_t(device.value_or(0))))
    return {};
  return out;
}

std::vector<JournalRow> AlarmBook::journal(const JournalQuery &q) {
  Impl &m = *impl_;
  std::lock_guard lock(m.mutex);
  std::vector<Alarm> expired;
  if (!m.expireIfDue(expired))
    return {};
  std::vector<JournalRow> out;
  std::string error;
  // Rows read before a failure are still returned, with error set.
  if (!readJournal(m.db, q, out, error))
    m.fail(error);
  return out;
}

bool readJournal(sqlite3 *db, const JournalQuery &q, std::vector<JournalRow> &out, std::string &error) {
  // A missing table reports false with an empty error, which becomes success with no rows.
  if (!hasTable(db, "alarm_journal", error))
    return error.empty();
  std::string sql = "SELECT id, t_ms, device, monitor, name, event, from_state, to_state, active, value, lim, user,"
                    " comment FROM alarm_journal WHERE t_ms >= ? AND t_ms <= ?";
  if (q.device)
    sql += " AND device = ?";
  if (q.monitor)
    sql += " AND (monitor = ? OR (name <> '' AND lower(name) = lower(?)))";
  sql += " ORDER BY t_ms DESC, id DESC LIMIT ?";
  Statement s(db, sql);
  s.bind(q.fromMs).bind(q.toMs);
  if (q.device)
    s.bind(int64_t(*q.device));
  if (q.monitor)
    s.bind(*q.monitor).bind(*q.monitor);
  // Bound last, to follow the placeholders added above.
  s.bind(limitOf(q.limit));
  while (s.step()) {
    JournalRow r;
    r.id = s.integer(0);
    r.timeMs = s.integer(1);
    r.device = static_cast<int>(s.integer(2));
    r.monitor = s.text(3);
    r.name = s.text(4);
    // Names this build does not know read as trip and normal.
    r.event = eventNamed(s.text(5)).value_or(Event::kTrip);
    r.from = stateNamed(s.text(6)).value_or(State::kNormal);
    r.to = stateNamed(s.text(7)).value_or(State::kNormal);
    r.active = s.integer(8) != 0;
    r.value = s.real(9);
    r.limit = s.real(10);
    r.user = s.text(11);
    r.comment = s.text(12);
    out.push_back(std::move(r));
  }
  if (!s.ok()) {
    error = s.error();
    return false;
  }
  return true;
}

std::string AlarmBook::error() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->error;
}

} // namespace qvl::alarms
