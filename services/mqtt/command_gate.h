// What the bridge lets through of the commands that arrive by MQTT: only command words
// on the allow-list (none by default), never a command whose message has expired, and
// never the same request twice: a redelivery with the same response topic and
// correlation data is answered again from the answers kept, not run again. A request
// without correlation data cannot be told from the next one on its response topic, so
// it is never taken for a redelivery: it is always run.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvl::mqtt {

struct Answer {
  std::string text;     // the device's reply, or the bridge's refusal
  int32_t outcome = -1; // the device's outcome, -1 when unknown
  int16_t router = 0;   // the router's code when the command failed there
  std::string refusal;  // why the bridge did not run the command; empty when it ran
  // An alarm action's answer: its user properties (outcome, text), sent instead of the
  // command's, and a JSON payload.
  std::vector<std::pair<std::string, std::string>> properties;
};

class CommandGate {
public:
  // Reads "READ,AREAD,SHOW" (commas or blanks between words). A device knows its commands
  // by their first three letters, so the list keeps those. False with a reason for a word
  // that is not a command word.
  static bool parseAllowList(std::string_view text, std::set<std::string> &out, std::string &why);

  explicit CommandGate(std::set<std::string> allowed, size_t keep = 1024)
      : allowed_(std::move(allowed)), keep_(keep) {}

  // True when the line's command word is on the allow-list.
  bool allows(std::string_view line) const;
  const std::set<std::string> &allowed() const { return allowed_; }

  enum class Seen { New, Running, Answered };
  // What the gate knows of the request; New marks it running.
  Seen arrive(const std::string &key);
  // Keeps the answer of a request (dropping the oldest beyond the bound).
  void answered(const std::string &key, const Answer &answer);
  // A request that was not run after all (expired) may come again as new.
  void forget(const std::string &key);
  const Answer *answer(const std::string &key) const;

  // The key of a request: its response topic and correlation data; none without
  // correlation data (such a request is run every time and its answer is not kept).
  static std::optional<std::string> key(std::string_view responseTopic, std::string_view correlation);

private:
  std::set<std::string> allowed_;
  size_t keep_;
  std::set<std::string> running_;
  std::map<std::string, Answer> answers_;
  std::list<std::string> order_; // answered keys, oldest first
};

} // namespace qvl::mqtt
