// Inside the session: asking with words and reading the reply with the learnt form
// (device.cpp and device_lists.cpp). Not for callers.
#pragma once

#include "client/device.h"
#include "client/router_handle.h"

namespace qvl::client {

struct Device::Asked {
  Exchange exchange;
  int outcome = 0; // judged: carried, or read from the text
  Status status;   // router or client failure, else the device's outcome
};

template <typename T, typename Reader> Status Device::settle(Parsed<T> &parsed, Reader reader) {
  if (parsed.fit == Fit::kFits)
    return Status{};
  ReplyForm before = *form_;
  if (Status learnt = learnForm(); !learnt.ok())
    return learnt;
  bool changed = before.separator != form_->separator || before.prefix != form_->prefix;
  if (parsed.fit == Fit::kNotShape || changed)
    parsed = reader(*form_);
  return parsed.fits() ? Status{} : Status::client(ClientCode::kReplyShape);
}

template <typename T, typename Reader>
Result<T> Device::askRead(const std::vector<std::string> &words, std::string_view commandWord, Reader reader) {
  Result<T> result;
  Asked asked = askWords(words, commandWord);
  result.reply = asked.exchange.text;
  result.status = asked.status;
  if (!asked.status.ok())
    return result;
  auto read = [&](const ReplyForm &form) { return reader(asked.exchange.text, form); };
  Parsed<T> parsed = read(*form_);
  result.status = settle(parsed, read);
  if (result.ok())
    result.value = std::move(parsed.value);
  return result;
}

} // namespace qvl::client
