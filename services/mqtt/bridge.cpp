#include "services/mqtt/bridge.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "platform/clock.h"
#include "qvl/qvlroute.h"
#include "services/mqtt/command_topic.h"

namespace qvl::mqtt {

namespace {

constexpr uint32_t kLongestWaitMs = 30000;

bool hasControlCharacter(const std::string &line) {
  return std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

} // namespace

Bridge::Bridge(const Settings &settings, Broker &broker, const std::vector<int16_t> &devices)
    : settings_(settings), broker_(broker), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      router_(client::Options{static_cast<int>(settings.replyTimeoutMs), &stopping_}), outbox_(broker, wakeFd_),
      book_(settings.allowed, outbox_) {
  for (int16_t number : devices)
    devices_.push_back(std::make_unique<DeviceWorker>(number, settings_, router_, outbox_, book_,
                                                      siteTopic() + "/" + std::to_string(number)));
}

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
  // Values turn stale on the bridge's clock, also while their device does not answer.
  return outbox_.publishStale(kLongestWaitMs);
}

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
  if (request.responseTopic.empty()) {
    // Nobody could learn what happened: such a message is not run.
    outbox_.count(Count::kRefused);
    return;
  }
  if (request.expiryS && static_cast<uint64_t>(static_cast<uint32_t>(monotonicMs() - request.receivedMs)) >=
                             static_cast<uint64_t>(*request.expiryS) * 1000) {
    outbox_.count(Count::kExpired);
    return;
  }
  if (!book_.arrive(request))
    return; // a redelivery: answered from the kept answer, or with its first delivery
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
  device->submit(std::move(request));
}

} // namespace qvl::mqtt
