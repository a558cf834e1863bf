// The alarms of the bridge's devices as operators handle them, kept where every service
// keeps them: the alarm book on the recorder's database, shared with qvlweb and scripts.
// Device threads hand it what their devices say (observe); the main thread has it look,
// every poll, for shelvings whose time is up and for changes made elsewhere (an operator
// acknowledging on the dashboard). Each alarm whose state or condition changed is
// published, and only those. Alarm actions that arrive by MQTT are judged by the book
// and written to the audit trail, refused ones too. Every call may come from any thread.
//
// When the database cannot be opened the desk is off: the devices publish their alarms
// tripped or clear as without it, and every alarm action is refused.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/alarms/alarm_book.h"
#include "services/alarms/audit_log.h"
#include "services/mqtt/alarm_request.h"
#include "services/mqtt/command_gate.h"
#include "services/mqtt/outbox.h"

namespace qvl::mqtt {

// What an alarm action by MQTT came to, as its answer's user property "outcome" says it.
enum class ActionOutcome { kDone, kUnknownAlarm, kNotApplicable, kBadDuration, kStoreFailed, kRefused };
const char *actionOutcomeWord(ActionOutcome o);

class AlarmDesk {
public:
  // siteTopic: qvl/<site>; devices: those whose alarms the bridge publishes.
  AlarmDesk(Outbox &outbox, std::string siteTopic, std::vector<int16_t> devices);
  ~AlarmDesk();
  AlarmDesk(const AlarmDesk &) = delete;
  AlarmDesk &operator=(const AlarmDesk &) = delete;

  // Opens the alarm book and the audit trail on the database at path; false with why
  // (and the desk off) when either cannot be opened.
  bool open(const std::string &path, int64_t maxShelveMs, alarms::Clock clock, std::string &why);
  bool on() const { return book_ != nullptr; }

  // What the device said: these monitors are tripped, every other is clear. The alarms
  // of the device that changed are published.
  void observe(int16_t device, const std::vector<alarms::Tripped> &tripped);
  // Brings back the shelvings whose time is up and publishes every alarm that changed
  // since it was published last, whoever changed it. The first look publishes every
  // alarm the book knows of the devices.
  void look();

  // An allowed action on an alarm of a configured device: done by the book, audited,
  // the alarm published when it changed; the answer to send.
  Answer act(const std::string &action, int16_t device, const AlarmRequest &request, const std::string &user);
  // A request that is not acted on: audited, and the answer to send (outcome refused).
  // device: -1 when the topic names none; line: what the request asked, as read.
  Answer refuse(const std::string &action, int device, const std::string &line, const std::string &user,
                const std::string &why, const std::string &alarm = "");

private:
  void publishChanged(const std::vector<alarms::Alarm> &alarms);
  bool configured(int device) const;
  // The book's alarm of the device by monitor number or name (lock held).
  std::optional<alarms::Alarm> find(int device, const std::string &alarm);
  void audit(const std::string &action, int device, const std::string &line, const std::string &user,
             std::optional<int> outcome, const std::string &text);
  Answer answer(ActionOutcome outcome, const std::string &text, const alarms::Alarm *alarm);

  Outbox &outbox_;
  const std::string siteTopic_;
  const std::vector<int16_t> devices_;
  std::mutex lock_;
  std::unique_ptr<alarms::AlarmBook> book_;
  std::unique_ptr<alarms::AuditLog> audit_;
  // (device, monitor) -> the topic and payload published last.
  std::map<std::pair<int, std::string>, std::pair<std::string, std::string>> told_;
};

// An audit line for the action: the alarm, the shelving time, the comment.
std::string actionLine(const std::string &action, const AlarmRequest &request);

} // namespace qvl::mqtt
