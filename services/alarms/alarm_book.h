// The alarms of every device as operators handle them: each monitor of a device is an
// alarm with a state (normal, unacknowledged, acknowledged, returned unacknowledged,
// shelved), moved by what the device says (a monitor trips or clears) and by what
// people do (acknowledge, shelve, unshelve), and back from the shelf by itself when its
// time is up. The states and every change of them live in the recorder's database, so
// every service and script that opens it sees one state per alarm, a change is written
// once however many of them saw it, and both survive restarts.
//
// Tables beside the recordings:
//   alarm(device, monitor, name, input, kind, lim, value, state, active, since_ms,
//         changed_ms, shelved_until_ms, user, comment)      one row per alarm ever seen
//   alarm_journal(id, t_ms, device, monitor, name, event, from_state, to_state, active,
//         value, lim, user, comment)                          one row per change
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/alarms/alarm_states.h"

struct sqlite3;

namespace qvl::alarms {

// Wall-clock time in ms since 1970; tests give a clock of their own.
using Clock = std::function<int64_t()>;
int64_t systemMs();

// A monitor as a device lists it when it is tripped (ALARMS), with what is known of it.
struct Tripped {
  std::string monitor;          // the monitor channel's full number (30400)
  std::string name;             // its name, empty when it has none
  std::string input;            // the watched input's full number, empty when unknown
  std::string kind;             // "high", "low" or empty
  std::optional<double> limit;  // the trip level
  std::optional<double> value;  // the input's value when it was seen
};

struct Alarm {
  int device = 0;
  std::string monitor, name, input, kind;
  std::optional<double> limit, value;
  State state = State::kNormal;
  bool active = false;                   // the monitor is tripped now
  int64_t sinceMs = 0;                   // when it entered its state
  int64_t changedMs = 0;                 // its newest journal row
  std::optional<int64_t> shelvedUntilMs; // while shelved
  std::string user, comment;             // of the newest acknowledgement or shelving
};

struct JournalRow {
  int64_t id = 0;
  int64_t timeMs = 0;
  int device = 0;
  std::string monitor, name;
  Event event = Event::kTrip;
  State from = State::kNormal, to = State::kNormal;
  bool active = false;
  std::optional<double> value, limit;
  std::string user, comment;
};

struct JournalQuery {
  std::optional<int> device;
  std::optional<std::string> monitor;
  int64_t fromMs = 0;
  int64_t toMs = INT64_MAX;
  size_t limit = 500; // the newest rows first
};

// What an operator's action came to.
enum class Outcome {
  kDone,
  kUnknownAlarm,  // no such alarm of the device has been seen
  kNotApplicable, // the alarm's state does not take the action (acknowledging a normal one)
  kBadDuration,   // a shelving time of 0 or beyond the longest allowed
  kStoreFailed,   // the database could not be written (error() says why)
};
const char *outcomeText(Outcome o);

struct Options {
  int64_t maxShelveMs = 8 * 3600 * 1000; // the longest a shelving may last
};

class AlarmBook {
public:
  // Opens (making, when absent) the recorder's database at path; nullptr with a message
  // in error when it cannot.
  static std::unique_ptr<AlarmBook> open(const std::string &path, Options options, Clock clock, std::string &error);
  ~AlarmBook();
  AlarmBook(const AlarmBook &) = delete;
  AlarmBook &operator=(const AlarmBook &) = delete;

  // What the device just said: these monitors are tripped, every other alarm of the
  // device is clear. Returns the alarms whose state or condition changed.
  std::vector<Alarm> observe(int device, const std::vector<Tripped> &tripped);

  // An operator's actions; user names who (a token's name, an MQTT client, a login).
  // alarm: the monitor's full number or its name.
  Outcome acknowledge(int device, const std::string &alarm, const std::string &user, const std::string &comment,
                      Alarm *after = nullptr);
  Outcome shelve(int device, const std::string &alarm, int64_t durationMs, const std::string &user,
                 const std::string &comment, Alarm *after = nullptr);
  Outcome unshelve(int device, const std::string &alarm, const std::string &user, const std::string &comment,
                   Alarm *after = nullptr);

  // Shelvings whose time is up go back (journalled as expired); the alarms that did.
  // Every other call does this first, so a shelved alarm returns however the book is used.
  std::vector<Alarm> expire();

  // The alarms (of one device, or all), normal ones only when all is set.
  std::vector<Alarm> alarms(std::optional<int> device, bool all);
  std::vector<JournalRow> journal(const JournalQuery &q);

  const Options &options() const { return options_; }
  // Why the newest call that failed did.
  std::string error() const;

private:
  AlarmBook(sqlite3 *db, Options options, Clock clock);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Options options_;
};

// The journal rows the query selects, the newest first, read from a database opened by
// anyone (qvlrec reads it read-only), so shelvings whose time is up are not sent back
// here. A database without the journal has no rows. false with a message in error when
// the database cannot be read.
bool readJournal(sqlite3 *db, const JournalQuery &q, std::vector<JournalRow> &out, std::string &error);

} // namespace qvl::alarms
