// A session with one device: command lines out, replies read into values, whatever echo
// and separators another client of the device set. The session learns the device's
// reply-part separator, command-part separators and prefix (DCONFIG) on first use, and
// learns them again when a reply shows they changed, before it trusts the values of a
// range read without echo (nothing in such a reply shows the separator), when a CCONFIG
// goes through it, and after the router failed a command (the device may have started
// again).
//
// Failures are values: each result carries a Status (the device's outcome, the router's
// code, or the client's own), never an exception. A session is used by one thread at a
// time; sessions do not share state, so sessions of different devices run on different
// threads independently.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/options.h"
#include "client/reply_reader.h"
#include "client/status.h"

namespace qvl::client {

class RouterHandle;
struct Exchange;

// A reply as the device sent it, with the outcome it carried and what became of the command.
struct Reply {
  std::string text;
  int outcome = -1;       // carried with the reply; -1 when it carried none
  int16_t routerCode = 0; // libqvlroute's code; 0 when the device replied
  Status status;          // the router's or client's failure, else the outcome (judged from the text when none came)
  bool ok() const { return status.ok(); }
};

// One value read: a number when its text reads as one, else text, with the alarm marks
// AREAD added and the wall-clock time the reply came.
struct Value {
  std::string channel; // as asked; for a range, the full number when echo gave it (else empty)
  std::string text;
  std::optional<double> number;
  std::vector<AlarmMark> alarms;
  Status status;      // of this value: a failure has no text or number
  int64_t wallMs = 0; // milliseconds since 1970 when the reply came
  bool ok() const { return status.ok(); }
};

template <typename T> struct Result {
  Status status;
  T value{};
  std::string reply; // the reply that failed or did not fit, for messages
  bool ok() const { return status.ok(); }
};

// A named channel and its attributes, as SHOW gives them.
struct Channel {
  std::string name;
  Shown shown;
};

// Tripped alarms as ALARMS M, N and C list them: each tripped monitor (full number and
// name, the number again when it has no name), and the inputs that have one.
struct Alarms {
  struct Monitor {
    std::string number, name;
    bool operator==(const Monitor &) const = default;
  };
  std::vector<Monitor> monitors;
  std::vector<std::string> inputs;
};

class Device {
public:
  Device(int16_t number, Options options);
  ~Device();
  Device(Device &&) noexcept;
  Device &operator=(Device &&) noexcept;

  int16_t number() const { return number_; }

  // One command line as it is; the reply with its outcome and the router's code.
  Reply command(std::string_view line);
  // One command line without a reply (nothing comes back).
  Status send(std::string_view line);

  // The values of channels (names, full numbers, ranges "30100-30104"), one command each,
  // by AREAD (marks true) or READ. One channel gives one Value; a range gives one for each
  // channel read, and a last one with the outcome when the read failed part way.
  std::vector<Value> read(const std::vector<std::string> &channels, bool marks = true);
  // One channel (or the first Value of a range).
  Value readOne(std::string_view channel, bool marks = true);
  Status write(std::string_view channel, std::string_view value);
  // DEFINE channel L=value ... in the order given; an empty value puts the default back.
  Status define(std::string_view channel, const std::vector<std::pair<char, std::string>> &attributes);
  // SHOW: all attributes, or those whose letters are given ("NEU").
  Result<Shown> show(std::string_view channel, std::string_view letters = {});
  Result<Described> describe(std::string_view channel);

  // Every named ordinary channel with its attributes. A list too long for one reply
  // (LIST answers 30) is read slot by slot: DHW, then SHOW of every channel of each slot;
  // a device without a channel number prefix then answers 30 (its channels have no numbers).
  Result<std::vector<Channel>> channels();
  // The occupied module slots (DHW); a list too long for one reply is read in ranges.
  Result<std::vector<Module>> modules();
  // ALARMS M, N or C (the entries), or T (the count as the only entry).
  Result<std::vector<std::string>> alarmList(char letter);
  // ALARMS M, N and C together.
  Result<Alarms> alarms();

  // The settings the session reads replies with, learnt now when not known.
  Result<ReplyForm> form();
  // Makes the session learn them again before its next command.
  void forgetForm() { form_.reset(); }
  // Called between the slices of each wait for a reply (at least every 100 ms), on the
  // session's thread: the caller's own work that must not wait for the reply (such as
  // recording the ticks that pass meanwhile). It must not use the session.
  void whileWaiting(std::function<void()> hook) { whileWaiting_ = std::move(hook); }
  // How many times the session has learnt them.
  uint32_t formsLearnt() const { return formsLearnt_; }
  // How many times the session has connected to a router: a new connection may meet
  // devices that started again (what a service resolved by name may have moved).
  uint32_t connections() const { return generation_; }

private:
  Exchange ask(const std::string &line);
  Status learnForm();
  // Builds the line from words under the learnt form and asks it. A device that answers as
  // to a line split wrongly (unrecognised, or no channel given) while its command-part
  // separators changed is asked again with the line rebuilt. status is the router's,
  // client's or device's (judged) failure.
  struct Asked;
  Asked askWords(const std::vector<std::string> &words, std::string_view commandWord);
  // A reply that does not fit (or fits with doubt) makes the session learn the form and,
  // when it changed or the reply did not fit, read it again (reader takes the form).
  // askRead: askWords, then the reply read with reader (text, form).
  template <typename T, typename Reader> Status settle(Parsed<T> &parsed, Reader reader);
  template <typename T, typename Reader>
  Result<T> askRead(const std::vector<std::string> &words, std::string_view commandWord, Reader reader);
  Result<std::vector<Module>> modulesIn(int first, int last);
  Result<std::vector<Channel>> channelsBySlot();

  int16_t number_;
  Options options_;
  std::unique_ptr<RouterHandle> handle_;
  std::optional<ReplyForm> form_;
  uint32_t formsLearnt_ = 0;
  uint32_t generation_ = 0;
  std::function<void()> whileWaiting_;
};

} // namespace qvl::client
