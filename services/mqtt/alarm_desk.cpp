/*
 * Connects the alarm book and audit trail to MQTT. open loads both from one database path; observe
 * and look feed the book and publish each configured device's alarms as retained messages,
 * skipping any unchanged since they were last sent. act and refuse handle acknowledge, shelve and
 * unshelve requests, audit each one, and build an Answer with an outcome word, a text and the
 * alarm's payload. open, observe, look, refuse and act take lock_, so find, publishChanged, audit
 * and answer run under it when called from them.
 */
#include "services/mqtt/alarm_desk.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "client/reply_reader.h"
#include "platform/ini.h"
#include "services/mqtt/payload.h"

namespace qvl::mqtt {

// The switch names every enumerator; the return after it covers any value outside them.
const char *actionOutcomeWord(ActionOutcome o) {
  switch (o) {
  case ActionOutcome::kDone: return "done";
  case ActionOutcome::kUnknownAlarm: return "unknown-alarm";
  case ActionOutcome::kNotApplicable: return "not-applicable";
  case ActionOutcome::kBadDuration: return "bad-duration";
  case ActionOutcome::kStoreFailed: return "store-failed";
  case ActionOutcome::kRefused: return "refused";
  }
  return "refused";
}

namespace {

// Maps one to one; a value outside the enumerators becomes kStoreFailed.
ActionOutcome outcomeOf(alarms::Outcome o) {
  switch (o) {
  case alarms::Outcome::kDone: return ActionOutcome::kDone;
  case alarms::Outcome::kUnknownAlarm: return ActionOutcome::kUnknownAlarm;
  case alarms::Outcome::kNotApplicable: return ActionOutcome::kNotApplicable;
  case alarms::Outcome::kBadDuration: return ActionOutcome::kBadDuration;
  case alarms::Outcome::kStoreFailed: return ActionOutcome::kStoreFailed;
  }
  return ActionOutcome::kStoreFailed;
}

// The alarm's topic level: its monitor's name, or its full number when it has none.
std::string topicName(const alarms::Alarm &a) { return client::isNameWord(a.name) ? a.name : a.monitor; }

// Shortest round-trip form, so 480.0 gives "480" and 0.5 gives "0.5"; a conversion error gives an
// empty string.
std::string minutesText(double minutes) {
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, minutes);
  return std::string(text, ec == std::errc() ? end : text);
}

} // namespace

// Request alarm "PT1" with 30 minutes and comment "maint" gives "PT1 for 30 min: maint" for
// shelve; other actions omit the minutes.
std::string actionLine(const std::string &action, const AlarmRequest &request) {
  std::string line = request.alarm;
  if (action == "shelve" && request.minutes)
    line += " for " + minutesText(*request.minutes) + " min";
  if (!request.comment.empty())
    line += ": " + request.comment;
  return line;
}

AlarmDesk::AlarmDesk(Outbox &outbox, std::string siteTopic, std::vector<int16_t> devices)
    : outbox_(outbox), siteTopic_(std::move(siteTopic)), devices_(std::move(devices)) {}

AlarmDesk::~AlarmDesk() = default;

// Both are opened before either is stored, so a failure leaves book_ and audit_ as they were.
bool AlarmDesk::open(const std::string &path, int64_t maxShelveMs, alarms::Clock clock, std::string &why) {
  std::lock_guard<std::mutex> guard(lock_);
  alarms::Options options;
  options.maxShelveMs = maxShelveMs;
  std::string error;
  std::unique_ptr<alarms::AlarmBook> book = alarms::AlarmBook::open(path, options, clock, error);
  if (!book) {
    why = "the alarm book cannot be opened on " + path + ": " + error;
    return false;
  }
  std::unique_ptr<alarms::AuditLog> audit = alarms::AuditLog::open(path, clock, error);
  if (!audit) {
    why = "the audit trail cannot be opened on " + path + ": " + error;
    return false;
  }
  book_ = std::move(book);
  audit_ = std::move(audit);
  return true;
}

// Matches the monitor's full number exactly, or the name without regard to case; the first match
// in the book's order wins.
std::optional<alarms::Alarm> AlarmDesk::find(int device, const std::string &alarm) {
  for (alarms::Alarm &a : book_->alarms(device, true))
    if (a.monitor == alarm || (!a.name.empty() && equalsNoCase(a.name, alarm)))
      return std::move(a);
  return std::nullopt;
}

bool AlarmDesk::configured(int device) const {
  return std::find(devices_.begin(), devices_.end(), device) != devices_.end();
}

void AlarmDesk::publishChanged(const std::vector<alarms::Alarm> &alarms) {
  for (const alarms::Alarm &a : alarms) {
    if (!configured(a.device))
      continue;
    std::string topic = siteTopic_ + "/" + std::to_string(a.device) + "/alarm/" + topicName(a);
    std::string payload = alarmPayload(a);
    // told_ remembers the last topic and payload per device and monitor; a change in either, such
    // as a renamed monitor, sends again.
    auto &told = told_[{a.device, a.monitor}];
    if (told.first == topic && told.second == payload)
      continue;
    told = {topic, payload};
    outbox_.count(Count::kAlarms);
    outbox_.publishRetained(topic, payload, 1);
  }
}

void AlarmDesk::observe(int16_t device, const std::vector<alarms::Tripped> &tripped) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!book_)
    return;
  book_->observe(device, tripped);
  // Republishes the device's alarms after the book takes the trips; unchanged ones are skipped by
  // publishChanged.
  publishChanged(book_->alarms(device, true));
}

void AlarmDesk::look() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!book_)
    return;
  // Expiry runs first, so the alarms published for all devices include its changes.
  book_->expire();
  publishChanged(book_->alarms(std::nullopt, true));
}

void AlarmDesk::audit(const std::string &action, int device, const std::string &line, const std::string &user,
                      std::optional<int> outcome, const std::string &text) {
  alarms::AuditEntry e;
  e.user = user;
  e.via = "mqtt";
  e.device = device;
  e.action = action;
  e.line = line;
  e.outcome = outcome;
  e.text = text;
  // audit_ is null until open succeeds.
  if (audit_)
    audit_->record(e);
  else // without the database the trail is standard error alone
    std::fprintf(stderr, "%s\n", alarms::auditLine(e).c_str());
}

Answer AlarmDesk::answer(ActionOutcome outcome, const std::string &text, const alarms::Alarm *alarm) {
  Answer out;
  out.properties = {{"outcome", actionOutcomeWord(outcome)}, {"text", text}};
  // Without an alarm the payload is the literal text null.
  out.text = alarm ? alarmPayload(*alarm) : "null";
  if (outcome == ActionOutcome::kRefused)
    out.refusal = text;
  return out;
}

Answer AlarmDesk::refuse(const std::string &action, int device, const std::string &line, const std::string &user,
                         const std::string &why, const std::string &alarm) {
  std::lock_guard<std::mutex> guard(lock_);
  // Refusals are audited with no outcome and "refused: " before the reason.
  audit(action, device, line, user, std::nullopt, "refused: " + why);
  // The alarm as it stands, when the request named one the book knows.
  std::optional<alarms::Alarm> known;
  // The lookup needs an open book, a named alarm and a non-negative device.
  if (book_ && !alarm.empty() && device >= 0)
    known = find(device, alarm);
  return answer(ActionOutcome::kRefused, why, known ? &*known : nullptr);
}

Answer AlarmDesk::act(const std::string &action, int16_t device, const AlarmRequest &request,
                      const std::string &user) {
  std::lock_guard<std::mutex> guard(lock_);
  std::string line = actionLine(action, request);
  alarms::Alarm after;
  // Device -1 marks after as unfilled; the check below compares it with the requested device to
  // see whether the book filled it in.
  after.device = -1;
  alarms::Outcome o = alarms::Outcome::kStoreFailed;
  std::string text;
  if (action == "acknowledge") {
    o = book_->acknowledge(device, request.alarm, user, request.comment, &after);
  } else if (action == "unshelve") {
    o = book_->unshelve(device, request.alarm, user, request.comment, &after);
  } else if (std::optional<int64_t> ms = shelveMs(request.minutes, book_->options().maxShelveMs)) {
    o = book_->shelve(device, request.alarm, *ms, user, request.comment, &after);
  } else {
    o = alarms::Outcome::kBadDuration;
  }
  // The alarm as it stands after the action (the book fills it in when it was done).
  std::optional<alarms::Alarm> known;
  // An unknown alarm is not looked up again; for any other outcome without a filled-in result, the
  // alarm is read as it now stands.
  if (o == alarms::Outcome::kDone && after.device == device)
    known = after;
  else if (o != alarms::Outcome::kUnknownAlarm)
    known = find(device, request.alarm);
  switch (o) {
  case alarms::Outcome::kDone: text = "done"; break;
  case alarms::Outcome::kNotApplicable:
    text = known ? "the alarm is " + std::string(alarms::stateName(known->state))
                 : std::string(alarms::outcomeText(o));
    break;
  case alarms::Outcome::kBadDuration:
    // A maximum of 28800000 ms reads as 480 in the text.
    text = "\"minutes\" must be above 0 and at most " +
           minutesText(static_cast<double>(book_->options().maxShelveMs) / 60000);
    break;
  case alarms::Outcome::kStoreFailed: text = "the alarm book could not be written: " + book_->error(); break;
  default: text = alarms::outcomeText(o); break;
  }
  // A done action is audited with outcome 0 and the book's text; any other gets no outcome and the
  // explaining text.
  audit(action, device, line, user, o == alarms::Outcome::kDone ? std::optional<int>(0) : std::nullopt,
        o == alarms::Outcome::kDone ? std::string(alarms::outcomeText(o)) : text);
  // Only a done action republishes the device's alarms.
  if (o == alarms::Outcome::kDone)
    publishChanged(book_->alarms(device, true));
  return answer(outcomeOf(o), text, known ? &*known : nullptr);
}

} // namespace qvl::mqtt
