/*
 * Runs one device session. Every command passes through ask, which forgets the learnt reply form
 * when the handle's generation changed or the router failed. learnForm fetches the form with
 * DCONFIG, and askWords builds a line from words under it, asking once more if the separators
 * changed meanwhile. read, write, define, show and describe check their channel first and report
 * each failure as a Status.
 */
#include "client/device.h"

#include <cctype>
#include <chrono>

#include "client/command_words.h"
#include "client/device_ask.h"
#include "platform/codes.h"

namespace qvl::client {

namespace {

int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What a device answers when a command line was split at other separators than the
// session's (the words after the first lost): unrecognised, or the command's code for a
// missing channel or argument.
bool maySplitWrongly(std::string_view command, int outcome) {
  // Pairs each command word with the outcome it gives when its line lost every word after the
  // first; kUnrecognised counts for any command.
  struct Row {
    std::string_view command;
    int outcome;
  };
  static constexpr Row kRows[] = {{"READ", codes::outcome::kReadInvalid},   {"AREAD", codes::outcome::kReadInvalid},
                                  {"WRITE", codes::outcome::kWriteInvalid}, {"SHOW", codes::outcome::kShowInvalid},
                                  {"DEFINE", codes::outcome::kDefineInvalid}, {"DESCRIBE", codes::outcome::kDescribeInvalid},
                                  {"LIST", codes::outcome::kListCategory}, {"ALARMS", codes::outcome::kAlarmsCategory}};
  if (outcome == codes::outcome::kUnrecognised)
    return true;
  for (const Row &row : kRows)
    if (row.command == command && row.outcome == outcome)
      return true;
  return false;
}

// Leading blanks are skipped and three letters compared case-insensitively, so " ccon" counts,
// while "CC" is shorter than three and does not.
bool isCconfig(std::string_view line) {
  while (!line.empty() && line.front() == ' ')
    line.remove_prefix(1);
  if (line.size() < 3)
    return false;
  std::string head;
  for (char c : line.substr(0, 3))
    head += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return head == "CCO";
}

} // namespace

// Each session owns its own RouterHandle, so moving a Device moves the handle; form_ starts empty
// and is learnt on first use.
Device::Device(int16_t number, Options options)
    : number_(number), options_(options), handle_(std::make_unique<RouterHandle>()) {}
Device::~Device() = default;
Device::Device(Device &&) noexcept = default;
Device &Device::operator=(Device &&) noexcept = default;

Exchange Device::ask(const std::string &line) {
  Exchange ex = handle_->ask(number_, line, options_.timeoutMs, options_.stop, whileWaiting_);
  // A new connection, or a device the router lost, may mean a device started again with
  // its default settings.
  if (handle_->generation() != generation_ || ex.status.source == Source::kRouter) {
    // Recording the generation makes only the first ask after a reconnection drop the form; later
    // asks keep it unless the router fails again.
    generation_ = handle_->generation();
    form_.reset();
  }
  return ex;
}

Status Device::learnForm() {
  // One word, which the device takes whatever its command-part separators are.
  Exchange ex = ask("DCONFIG");
  // A router failure is passed on as it is, a nonzero outcome becomes a device status, and a reply
  // that does not fit becomes kReplyShape without storing a form.
  if (!ex.status.ok())
    return ex.status;
  if (int outcome = judgeOutcome(ex.text, ex.outcome, "DCONFIG"); outcome != 0)
    return Status::device(outcome);
  Parsed<ReplyForm> form = dconfigReply(ex.text);
  if (!form.fits())
    return Status::client(ClientCode::kReplyShape);
  form_ = form.value;
  ++formsLearnt_;
  return Status{};
}

Result<ReplyForm> Device::form() {
  Result<ReplyForm> r;
  if (!form_)
    r.status = learnForm();
  if (form_)
    r.value = *form_;
  return r;
}

Device::Asked Device::askWords(const std::vector<std::string> &words, std::string_view commandWord) {
  Asked asked;
  // At most two passes: the second runs only when the reply looks like a wrongly split line and
  // learning again showed different command-part separators.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!form_) {
      if (Status s = learnForm(); !s.ok()) {
        asked.status = s;
        return asked;
      }
    }
    std::optional<std::string> line = commandLine(words, *form_);
    if (!line) {
      asked.status = Status::client(ClientCode::kBadWord);
      return asked;
    }
    asked.exchange = ask(*line);
    if (!asked.exchange.status.ok()) {
      asked.status = asked.exchange.status;
      return asked;
    }
    // The handle was opened again for this command: the reply is read with the form the
    // device has now.
    if (!form_) {
      if (Status s = learnForm(); !s.ok()) {
        asked.status = s;
        return asked;
      }
    }
    asked.outcome = judgeOutcome(asked.exchange.text, asked.exchange.outcome, commandWord);
    asked.status = Status::device(asked.outcome);
    // One-word commands cannot be split, so only lines of two or more words are retried; READ
    // Temp1 answered kReadInvalid leads to a DCONFIG, and the retry runs only if the separators
    // differ.
    if (words.size() < 2 || !maySplitWrongly(words[0], asked.outcome) || attempt > 0)
      break;
    // The command-part separators may have changed under the session.
    std::string before = form_->commandSeparators;
    if (Status s = learnForm(); !s.ok() || form_->commandSeparators == before)
      break;
  }
  return asked;
}

Reply Device::command(std::string_view line) {
  Reply reply;
  Exchange ex = ask(std::string(line));
  reply.text = ex.text;
  reply.outcome = ex.outcome;
  reply.routerCode = ex.status.source == Source::kRouter ? static_cast<int16_t>(ex.status.code) : 0;
  // A successful exchange is judged from its text and carried outcome with no command word, since
  // the line is sent as it is.
  reply.status = ex.status.ok() ? Status::device(judgeOutcome(ex.text, ex.outcome, "")) : ex.status;
  if (isCconfig(line))
    form_.reset();
  return reply;
}

Status Device::send(std::string_view line) {
  Status s = handle_->send(number_, std::string(line));
  // No reply can show what a CCONFIG changed, so the form is forgotten after one, and after any
  // failed send.
  if (isCconfig(line) || !s.ok())
    form_.reset();
  return s;
}

std::vector<Value> Device::read(const std::vector<std::string> &channels, bool marks) {
  std::vector<Value> out;
  std::string_view word = marks ? "AREAD" : "READ";
  for (const std::string &spec : channels) {
    Value failed;
    failed.channel = spec;
    // A bad specifier gives one failed Value and the loop goes on, so one entry never stops the
    // others.
    if (!isChannelSpecifier(spec)) {
      failed.status = Status::client(ClientCode::kBadWord);
      out.push_back(failed);
      continue;
    }
    bool one = !isRange(spec);
    // A range reply lists values side by side, so a separator that can pass for value text, such
    // as "." or a digit, is refused as kRunTogether before the read is sent.
    if (!one) {
      Result<ReplyForm> f = form();
      if (f.ok() && !separatorSplitsValues(f.value.separator)) {
        // Learnt before: it may have changed since.
        f.status = learnForm();
        if (f.status.ok() && !separatorSplitsValues(form_->separator))
          f.status = Status::client(ClientCode::kRunTogether);
      }
      if (!f.ok()) {
        failed.status = f.status;
        out.push_back(failed);
        continue;
      }
    }
    Asked asked = askWords({std::string(word), spec}, word);
    int64_t when = wallMs();
    failed.wallMs = when;
    // Only a device outcome leaves a reply to read, since a failing read may still hold the values
    // read before it.
    if (asked.status.source == Source::kRouter || asked.status.source == Source::kClient) {
      failed.status = asked.status;
      out.push_back(failed);
      continue;
    }
    // A failed read still gives the values read before the channel that failed.
    auto reader = [&](const ReplyForm &form) { return readReply(asked.exchange.text, asked.outcome, form, marks, one); };
    Parsed<ReadReply> parsed = reader(*form_);
    // settle may learn the form again and read the reply once more under it, so parsed ends up
    // read with the current form_.
    Status s = settle(parsed, reader);
    if (s.ok() && !one && !separatorSplitsValues(form_->separator))
      s = Status::client(ClientCode::kRunTogether); // changed to such a one under the session
    if (!s.ok()) {
      failed.status = s;
      out.push_back(failed);
      continue;
    }
    Result<ReadReply> r{Status{}, std::move(parsed.value), asked.exchange.text};
    for (ReadValue &v : r.value.values) {
      Value value;
      value.channel = one ? spec : v.channel;
      value.text = std::move(v.text);
      value.number = v.number;
      value.alarms = std::move(v.alarms);
      value.wallMs = when;
      out.push_back(std::move(value));
    }
    // A read that failed part way adds a last Value with the device's outcome after the values
    // read; for a range it has no channel.
    if (r.value.failure != 0) {
      failed.channel = one ? spec : "";
      failed.status = Status::device(r.value.failure);
      out.push_back(failed);
    }
  }
  return out;
}

Value Device::readOne(std::string_view channel, bool marks) {
  std::vector<Value> values = read(std::vector<std::string>{std::string(channel)}, marks);
  return values.empty() ? Value{} : values.front();
}

Status Device::write(std::string_view channel, std::string_view value) {
  // A range or a malformed specifier is refused as kBadWord before anything is sent.
  if (!isChannelSpecifier(channel) || isRange(channel))
    return Status::client(ClientCode::kBadWord);
  return askWords({"WRITE", std::string(channel), std::string(value)}, "WRITE").status;
}

Status Device::define(std::string_view channel, const std::vector<std::pair<char, std::string>> &attributes) {
  if (!isChannelSpecifier(channel) || isRange(channel))
    return Status::client(ClientCode::kBadWord);
  std::vector<std::string> words{"DEFINE", std::string(channel)};
  for (const auto &[letter, value] : attributes)
    words.push_back(std::string(1, letter) + "=" + value);
  return askWords(words, "DEFINE").status;
}

Result<Shown> Device::show(std::string_view channel, std::string_view letters) {
  if (!isChannelSpecifier(channel) || isRange(channel))
    return Result<Shown>{Status::client(ClientCode::kBadWord), {}, {}};
  std::vector<std::string> words{"SHOW", std::string(channel)};
  // Each letter is its own word, so "NEU" gives SHOW channel N E U.
  for (char letter : letters)
    words.push_back(std::string(1, letter));
  return askRead<Shown>(words, "SHOW", showReply);
}

Result<Described> Device::describe(std::string_view channel) {
  if (!isChannelSpecifier(channel) || isRange(channel))
    return Result<Described>{Status::client(ClientCode::kBadWord), {}, {}};
  return askRead<Described>({"DESCRIBE", std::string(channel)}, "DESCRIBE", describeReply);
}

} // namespace qvl::client
