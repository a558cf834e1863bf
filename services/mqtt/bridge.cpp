/*
 * Does the bridge's main-thread work. The constructor wires the outbox, request book and alarm
 * desk, opens the alarm database, then makes one DeviceWorker per device. turn() takes the
 * broker's reconnect flag and queued requests, runs the desk's look when its poll is due, and
 * returns how long the caller may sleep. dispatch() screens each request for a response topic,
 * expiry and redelivery. Alarm topics go to actOnAlarm; every other request goes through refusal()
 * to its device's worker. Alarm requests reach the audit trail whether acted on or refused.
 */
#include "services/mqtt/bridge.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "platform/clock.h"
#include "qvl/qvlroute.h"
#include "services/mqtt/alarm_request.h"
#include "services/mqtt/command_topic.h"

namespace qvl::mqtt {

namespace {

// The most turn() ever returns, even with nothing due.
constexpr uint32_t kLongestWaitMs = 30000;
// What the audit trail keeps of a request it could not read.
constexpr size_t kMostAuditedPayload = 200;

bool hasControlCharacter(const std::string &line) {
  return std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

} // namespace

// The initialisers depend on the field order in bridge.h: stopping_ and wakeFd_ come before
// router_ and outbox_, and outbox_ before book_ and desk_. Reordering those fields would hand out
// values not yet initialised.
Bridge::Bridge(const Settings &settings, Broker &broker, const std::vector<int16_t> &devices)
    : settings_(settings), broker_(broker), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      router_(client::Options{static_cast<int>(settings.replyTimeoutMs), &stopping_}), outbox_(broker, wakeFd_),
      book_(settings.allowed, outbox_), desk_(outbox_, siteTopic(), devices) {
  // The first look is due at once, so the first turn publishes every alarm the book knows.
  alarmLookDueMs_ = monotonicMs();
  outbox_.setValuesQos(settings_.valuesQos);
  // Without the database the devices publish their alarms tripped or clear, as ever.
  if (!desk_.open(settings_.database, settings_.maxShelveMs, alarms::systemMs, alarmsOff_) && alarmsOff_.empty())
    alarmsOff_ = "the database cannot be opened";
  // By here alarmsOff_ holds the desk's reason, or a general one when open failed without giving
  // one. The workers are built only after open has run.
  for (int16_t number : devices)
    devices_.push_back(std::make_unique<DeviceWorker>(number, settings_, router_, outbox_, book_, desk_,
                                                      siteTopic() + "/" + std::to_string(number)));
}

// The device threads stop before the eventfd they wake the main thread through is closed.
Bridge::~Bridge() {
  stop();
  if (wakeFd_ >= 0)
    ::close(wakeFd_);
}

void Bridge::start() {
  for (auto &device : devices_)
    device->start();
}

void Bridge::stop() {
  stopping_ = true;
  for (auto &device : devices_)
    device->stop();
}

// Reading an eventfd returns its count and resets it to zero. The descriptor is non-blocking, so
// with nothing written the read just fails with EAGAIN.
void Bridge::drainWake() {
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
}

uint32_t Bridge::turn() {
  if (broker_.takeConnected()) {
    // A new connection (the broker may have restarted and lost what it held): the
    // site's status, every retained message, and the answers it could not take.
    outbox_.republish(siteTopic() + "/status");
  }
  for (Request &request : broker_.takeRequests())
    dispatch(std::move(request));
  // Shelvings come back, and other services act on alarms, whatever the devices do.
  uint32_t untilLook = kLongestWaitMs;
  if (desk_.on()) {
    uint32_t now = monotonicMs();
    // A signed difference survives wraparound of the 32-bit clock. With due 0xFFFFFF00 and now
    // 0x00000010, the difference is 0x110, which is positive, so the look runs.
    if (static_cast<int32_t>(now - alarmLookDueMs_) >= 0) {
      desk_.look();
      // The next due time is counted from after the look, so a slow look cannot make looks run
      // back to back.
      alarmLookDueMs_ = monotonicMs() + settings_.pollMs;
    }
    int32_t left = static_cast<int32_t>(alarmLookDueMs_ - monotonicMs());
    // An overdue look (left ≤ 0) makes the wait 0.
    untilLook = left > 0 ? static_cast<uint32_t>(left) : 0;
  }
  // Values turn stale on the bridge's clock, also while their device does not answer.
  return std::min(untilLook, outbox_.publishStale(kLongestWaitMs));
}

bool Bridge::known(int16_t device) const {
  return std::any_of(devices_.begin(), devices_.end(), [&](const auto &d) { return d->number() == device; });
}

Answer Bridge::actOnAlarm(const Request &request, const AlarmTopic &topic) {
  AlarmRequest asked;
  std::string unread;
  // The payload is read before any check, so a refusal can still audit the request's line, or the
  // first 200 raw bytes when it does not read.
  bool read = parseAlarmRequest(request.payload, asked, unread);
  std::string line = read ? actionLine(topic.action, asked) : request.payload.substr(0, kMostAuditedPayload);
  std::string user, badUser;
  bool userRead = requesterOf(request, user, badUser);
  // An unreadable user property is audited as "mqtt"; the request is refused for it further down.
  if (!userRead)
    user = "mqtt";
  // -1 keeps an unparsed or unconfigured device out of the audit record.
  int device = topic.device && known(*topic.device) ? *topic.device : -1;
  auto refuse = [&](const std::string &why) {
    outbox_.count(Count::kRefused);
    return desk_.refuse(topic.action, device, line, user, why, read ? asked.alarm : "");
  };
  // The order of these checks decides which reason is given: topic, device, action, desk, allowed
  // actions, user, payload. A bad payload sent to a disallowed action is refused for the action.
  if (!topic.device)
    return refuse("'" + topic.level + "' is not a device number as this site writes it (3, not 03)");
  if (device < 0)
    return refuse("device " + topic.level + " is not configured on this site");
  if (topic.action != "acknowledge" && topic.action != "shelve" && topic.action != "unshelve")
    return refuse("'" + topic.action + "' is not an alarm action (acknowledge, shelve, unshelve)");
  if (!desk_.on())
    return refuse("alarm handling is off on this bridge: " + alarmsOff_);
  if (settings_.alarmActions.empty())
    return refuse("alarm actions are off on this bridge");
  if (!settings_.alarmActions.count(topic.action)) {
    std::string allowed;
    for (const std::string &action : settings_.alarmActions)
      allowed += (allowed.empty() ? "" : " ") + action;
    return refuse(topic.action + " is not allowed here (allowed: " + allowed + ")");
  }
  if (!userRead)
    return refuse(badUser);
  if (!read)
    return refuse(unread);
  return desk_.act(topic.action, *topic.device, asked, user);
}

// Sets device to the matching worker, or null, even when the request is refused.
std::string Bridge::refusal(const Request &request, DeviceWorker *&device) {
  CommandTopic topic = commandTopic(request.topic, siteTopic());
  auto known = std::find_if(devices_.begin(), devices_.end(),
                            [&](const auto &d) { return topic.device && d->number() == *topic.device; });
  device = known != devices_.end() ? known->get() : nullptr;
  const CommandGate &gate = book_.gate();
  if (!topic.device)
    return "'" + topic.level + "' is not a device number as this site writes it (3, not 03)";
  if (!device)
    return "device " + topic.level + " is not configured on this site";
  if (gate.allowed().empty())
    return "commands are off on this bridge";
  // The size bound is the router's own text limit, so a line that passes fits what
  // QVL_ROUTE_MAX_TEXT allows.
  if (request.payload.empty() || request.payload.size() > QVL_ROUTE_MAX_TEXT || hasControlCharacter(request.payload))
    return "the command line is empty, too long, or holds a control character";
  if (!gate.allows(request.payload)) {
    std::string allowed;
    for (const std::string &word : gate.allowed())
      allowed += (allowed.empty() ? "" : " ") + word;
    return "the command is not allowed here (allowed: " + allowed + ")";
  }
  return "";
}

void Bridge::dispatch(Request request) {
  // Alarm topics are recognised first; only non-alarm requests reach refusal().
  std::optional<AlarmTopic> alarm = alarmTopic(request.topic, siteTopic());
  // An alarm request that is not acted on is in the audit trail all the same.
  auto auditUnanswered = [&](const std::string &why) {
    if (!alarm)
      return;
    std::string user, unused;
    if (!requesterOf(request, user, unused))
      user = "mqtt";
    desk_.refuse(alarm->action, alarm->device && known(*alarm->device) ? *alarm->device : -1,
                 request.payload.substr(0, kMostAuditedPayload), user, why);
  };
  // Such a request is not entered in the request book either.
  if (request.responseTopic.empty()) {
    // Nobody could learn what happened: such a message is not run.
    outbox_.count(Count::kRefused);
    auditUnanswered("the request has no response topic");
    return;
  }
  // The 32-bit difference survives clock wraparound, and the product is taken in 64 bits so a
  // large expiry cannot overflow. For example, expiry 5 s and 6000 ms waited: 6000 ≥ 5000, so the
  // request is counted as expired.
  if (request.expiryS && static_cast<uint64_t>(static_cast<uint32_t>(monotonicMs() - request.receivedMs)) >=
                             static_cast<uint64_t>(*request.expiryS) * 1000) {
    outbox_.count(Count::kExpired);
    auditUnanswered("the request expired before it was read");
    return;
  }
  // The book sees a request only after it has passed the response-topic and expiry checks.
  if (!book_.arrive(request))
    return; // a redelivery: answered from the kept answer, or with its first delivery
  if (alarm) {
    book_.answered(request, actOnAlarm(request, *alarm));
    return;
  }
  DeviceWorker *device = nullptr;
  std::string why = refusal(request, device);
  if (!why.empty()) {
    outbox_.count(Count::kRefused);
    Answer answer;
    answer.refusal = why;
    answer.text = "refused: " + why;
    book_.answered(request, answer);
    return;
  }
  // The request moves to the worker's thread, which runs and answers it.
  device->submit(std::move(request));
}

} // namespace qvl::mqtt
