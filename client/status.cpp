#include "client/status.h"

#include "platform/codes.h"

namespace qvl::client {

namespace {

const char *clientText(int32_t code) {
  switch (static_cast<ClientCode>(code)) {
  case ClientCode::kNoReplyInTime: return "no reply from the device in time";
  case ClientCode::kStopped: return "the wait was stopped";
  case ClientCode::kReplyShape: return "the reply is not of the command's form";
  case ClientCode::kBadWord: return "a word holds a separator, a blank or a control byte";
  case ClientCode::kRunTogether: return "the reply-part separator cannot be told from values";
  }
  return "unknown code";
}

} // namespace

const char *Status::text() const {
  switch (source) {
  case Source::kNone: return "success";
  case Source::kDevice: return codes::textOrUnknown(codes::Family::Outcome, code);
  case Source::kRouter: return codes::textOrUnknown(codes::Family::Route, code);
  case Source::kClient: return clientText(code);
  }
  return "unknown code";
}

std::string Status::describe() const {
  const char *where = source == Source::kDevice   ? "device outcome "
                      : source == Source::kRouter ? "router "
                      : source == Source::kClient ? "client "
                                                  : "";
  if (source == Source::kNone)
    return text();
  return where + std::to_string(code) + ": " + text();
}

} // namespace qvl::client
