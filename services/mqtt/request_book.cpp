/*
 * Deduplicates command requests by a key built from the response topic and correlation, through
 * the command gate under the book's mutex. arrive marks a new key running, holds a copy that
 * arrives while it runs, or answers from the kept answer. answered releases the held copies, and
 * expired forgets the key. Replies and counts go through the outbox.
 */
#include "services/mqtt/request_book.h"

#include <optional>

namespace qvl::mqtt {

bool RequestBook::arrive(const Request &request) {
  std::optional<std::string> key = CommandGate::key(request.responseTopic, request.correlation);
  // A request with no key bypasses the gate and always runs.
  if (!key)
    return true;
  std::lock_guard<std::mutex> guard(lock_);
  switch (gate_.arrive(*key)) {
  case CommandGate::Seen::New:
    return true;
  case CommandGate::Seen::Running:
    held_.emplace_back(*key, request);
    return false;
  case CommandGate::Seen::Answered:
    outbox_.count(Count::kRepeated);
    // The outbox takes its own lock while this book's lock is held, so the locking order is book
    // first, then outbox.
    outbox_.respond(request, *gate_.answer(*key));
    return false;
  }
  return false;
}

void RequestBook::answered(const Request &request, const Answer &answer) {
  std::optional<std::string> key = CommandGate::key(request.responseTopic, request.correlation);
  std::vector<Request> repeats;
  if (key) {
    std::lock_guard<std::mutex> guard(lock_);
    gate_.answered(*key, answer);
    // Held copies with this key are moved out under the lock and answered after it is released,
    // each counted as repeated.
    std::erase_if(held_, [&](std::pair<std::string, Request> &held) {
      if (held.first != *key)
        return false;
      repeats.push_back(std::move(held.second));
      return true;
    });
  }
  outbox_.respond(request, answer);
  for (const Request &repeat : repeats) {
    outbox_.count(Count::kRepeated);
    outbox_.respond(repeat, answer);
  }
}

void RequestBook::expired(const Request &request) {
  outbox_.count(Count::kExpired);
  std::optional<std::string> key = CommandGate::key(request.responseTopic, request.correlation);
  if (!key)
    return;
  std::lock_guard<std::mutex> guard(lock_);
  // Forgetting the key lets a later delivery run as new; each held copy is dropped and counted
  // expired, on top of the count for the request itself.
  gate_.forget(*key);
  std::erase_if(held_, [&](const std::pair<std::string, Request> &held) {
    if (held.first != *key)
      return false;
    outbox_.count(Count::kExpired);
    return true;
  });
}

} // namespace qvl::mqtt
